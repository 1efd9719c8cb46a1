#include "collector/listeners/published_listener.h"

namespace dorvane::velmora::collector {

// Never destroyed: a listener thread left running at exit may still clear its slot.
PublishedListener& publishedPlainListener() {
    static PublishedListener* slot = new PublishedListener;
    return *slot;
}

PublishedListener& publishedSslListener() {
    static PublishedListener* slot = new PublishedListener;
    return *slot;
}

}  // namespace dorvane::velmora::collector
