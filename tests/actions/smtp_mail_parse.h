// Mails an SMTP test peer recorded, read back by Python's email package, for the e-mail action's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace action_test {

// Python's email package on a recorded message: the content type, the number of From headers, the headers
// named, then per leaf part "type|disposition|filename|payload" with the decoded payload's repr.
inline std::string parsed(const velmora_test::TempDir& dir, const std::string& file) {
    std::ofstream(dir.file("parse.py")) << R"(
import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(m.get_content_type())
print('From-count: %d' % len(m.get_all('From', [])))
for h in ('From', 'To', 'Cc', 'Bcc', 'Subject', 'Importance'):
    if m[h] is not None: print(h + ': ' + str(m[h]))
for p in m.walk():
    if p.is_multipart(): continue
    print('%s|%s|%s|%r' % (p.get_content_type(), p.get_content_disposition(), p.get_filename(),
                           p.get_payload(decode=True)))
)";
    return velmora_test::commandOutput("/usr/bin/python3 " + dir.file("parse.py") + " " + file + " 2>&1");
}

// The value of the first "name: value" line of parsed()'s text; "" without one.
inline std::string header(const std::string& parsedText, const std::string& name) {
    std::istringstream in(parsedText);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return "";
}

}  // namespace action_test
