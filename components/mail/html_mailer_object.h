#pragma once
// The HTMLMailerS object behind the exports (see html_mailer_component.h): ComponentObject with the tables
// of the mail component over a MailComponentCore. Its sources split by job: html_mailer_properties.cpp
// (Get, Set, CheckIndex) and html_mailer_methods.cpp (Do, creation).

#include "components/mail/html_mailer_numbers.h"
#include "components/mail/mail_component_core.h"
#include "components/runtime/component_object.h"
#include "components/runtime/wide_text.h"

namespace dorvane::components {

class HtmlMailerObject final : public ComponentObject, private HtmlMailerNumbers {
  public:
    HtmlMailerObject(ComponentEventSink sink, void* user) noexcept;
    // Events stop with the object: a connection closed by the destruction reaches no host.
    ~HtmlMailerObject() override { core_.setEventListener(nullptr); }
    int32_t initialise() noexcept;

  protected:
    int32_t getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept override;
    int32_t setProperty(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept override;
    int32_t checkPropertyIndex(int32_t id, int32_t index) noexcept override;
    MethodShape methodShape(int32_t id) const noexcept override;
    WideText& methodAnswerCache(int32_t id) noexcept override;
    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept override;

  private:
    // 0 for an index inside the property's list, else 432 (with the list's index text, if it has one).
    int32_t checkListIndex(int32_t id, int32_t index) noexcept;
    int32_t setTlsProperty(int32_t id, const char* data, int32_t length, intptr_t value) noexcept;

    MailComponentCore core_;
    StringBuffer texts_[kUser + 1];  // texts that a read composes, one per property
    WideText configAnswer_;
    WideText queueAnswer_;
    char firewallHost_[16] = {};  // FirewallHost read as dotted text
};

}  // namespace dorvane::components
