#pragma once
// Helpers of the SMTP client tests: a client that records the events it raises (and lets a test act inside
// one), a scripted SMTP server in Python's asyncio for the replies a real server does not give, and Python's
// email package as the reader of recorded messages.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "components/mail/smtp_client.h"
#include "components/runtime/config_request.h"
#include "components/runtime/module.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

struct MailEvent {
    int32_t id;
    std::vector<int64_t> numbers;    // integers and 64-bit counts, in order
    std::vector<std::string> texts;  // texts, in order
};

// Starts the mail component's module for the test's lifetime.
class MailModuleScope {
  public:
    MailModuleScope() { staticInit(module(), nullptr); }
    ~MailModuleScope() { staticDestroy(module()); }
    static dorvane::components::Module& module() {
        return dorvane::components::module(dorvane::components::ComponentKind::HTMLMailerS);
    }
};

// A Config setting ("Name=value", its result) or query ("Name", its answer: "" when there is none) of a
// client, as the component's Config method passes them on.
inline int32_t configSet(dorvane::components::SmtpClient& smtp, const char* text) {
    dorvane::components::ConfigRequest request;
    request.parse(text, false);
    const char* answer = nullptr;
    return smtp.configure(request, &answer);
}
inline std::string configQuery(dorvane::components::SmtpClient& smtp, const char* name) {
    dorvane::components::ConfigRequest request;
    request.parse(name, false);
    const char* answer = nullptr;
    EXPECT_EQ(smtp.configure(request, &answer), 0) << name;
    return answer != nullptr ? answer : "";
}

// The lines of a text file (none when it is missing).
inline std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class RecordingSmtp : public dorvane::components::SmtpClient, public dorvane::components::EventListener {
  public:
    RecordingSmtp() {
        setModule(&MailModuleScope::module());
        initialize();
        setEventListener(this);
        setTimeout(20);
    }
    std::vector<MailEvent> events;
    std::function<void(const MailEvent&)> onEvent;

    int32_t fireEvent(int32_t, int32_t id, dorvane::components::EventArg* args,
                      int32_t count) noexcept override {
        using Kind = dorvane::components::EventArg::Kind;
        MailEvent e{id, {}, {}};
        for (int32_t i = 0; i < count; ++i) {
            const auto& a = args[i];
            if (a.kind == Kind::Int) e.numbers.push_back(int64_t(a.value));
            if (a.kind == Kind::Int64) e.numbers.push_back(*reinterpret_cast<const int64_t*>(a.value));
            if (a.kind == Kind::Text) e.texts.push_back(reinterpret_cast<const char*>(a.value));
        }
        events.push_back(e);
        if (onEvent) onEvent(events.back());
        return 0;
    }

    // Trace texts of one direction, in order.
    std::vector<std::string> traces(int32_t direction) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.id == dorvane::components::mail_events::kTrace && e.numbers.at(0) == direction)
                out.push_back(e.texts.at(0));
        return out;
    }
    std::vector<MailEvent> eventsOf(int32_t id) const {
        std::vector<MailEvent> out;
        for (const auto& e : events)
            if (e.id == id) out.push_back(e);
        return out;
    }
    void useServer(int port) {
        setMailServer("127.0.0.1");
        setMailPort(port);
        setSslStartMode(3);
    }
};

// A scripted SMTP server: replies by command verb (the first word, in capitals), a greeting, what to answer
// at the end of DATA, verbs that get no answer or close the connection, and a close in the middle of DATA.
// Every line it reads is logged (escaped with Python's repr) in order.
struct SmtpScript {
    using Replies = std::vector<std::pair<std::string, std::vector<std::string>>>;  // verb -> reply lines
    SmtpScript(std::vector<std::string> greeting_ = {"220 scripted"}, Replies replies_ = {},
               std::vector<std::string> dataEnd_ = {"250 queued"})
        : greeting(std::move(greeting_)), replies(std::move(replies_)), dataEnd(std::move(dataEnd_)) {}
    std::vector<std::string> greeting;
    Replies replies;
    std::vector<std::string> dataEnd;
    std::vector<std::string> silentVerbs;
    std::vector<std::string> closeVerbs;
    bool closeInData = false;
};

class ScriptedSmtpServer {
  public:
    explicit ScriptedSmtpServer(const SmtpScript& script) {
        std::ofstream(dir_.file("server.py")) << kServer;
        std::ofstream json(dir_.file("script.json"));
        json << "{\"greeting\": " << list(script.greeting) << ", \"data_end\": " << list(script.dataEnd)
             << ", \"silent\": " << list(script.silentVerbs) << ", \"close\": " << list(script.closeVerbs)
             << ", \"close_in_data\": " << (script.closeInData ? "true" : "false") << ", \"replies\": {";
        for (size_t i = 0; i < script.replies.size(); ++i)
            json << (i ? ", " : "") << quote(script.replies[i].first) << ": "
                 << list(script.replies[i].second);
        json << "}}";
        json.close();
        pid_ = spawn({"/usr/bin/python3", dir_.file("server.py"), dir_.path().string()}, {}, dir_.file("out"),
                     dir_.file("err"));
        const bool up = pid_ > 0 && waitFor([&] {
                            std::ifstream in(dir_.file("port"));
                            return bool(in >> port_);
                        });
        if (!up) ADD_FAILURE() << "the scripted server did not start";
    }
    ~ScriptedSmtpServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitExit(pid_, 10);
        }
    }
    int port() const { return port_; }
    // The lines read so far, as Python's repr of the bytes (b'EHLO x\r\n').
    std::vector<std::string> lines() const { return linesOf(dir_.file("lines.log")); }

  private:
    static std::string quote(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    static std::string list(const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote(items[i]);
        return out + "]";
    }
    static constexpr const char* kServer = R"(
import asyncio, json, os, signal, sys
folder = sys.argv[1]
script = json.load(open(os.path.join(folder, 'script.json')))
log = open(os.path.join(folder, 'lines.log'), 'a', buffering=1)

async def serve(reader, writer):
    def send(lines):
        for line in lines:
            writer.write(line.encode() + b'\r\n')
    send(script['greeting'])
    in_data = False
    while True:
        line = await reader.readline()
        if not line:
            break
        log.write(repr(line) + '\n')
        if in_data:
            if script['close_in_data']:
                break
            if line == b'.\r\n':
                in_data = False
                send(script['data_end'])
            continue
        verb = line.split(b' ')[0].strip().upper().decode(errors='replace')
        if verb in script['close']:
            break
        if verb in script['silent']:
            continue
        replies = script['replies'].get(verb, ['354 go on' if verb == 'DATA' else '250 ok'])
        send(replies)
        await writer.drain()
        if verb == 'DATA' and replies[-1].startswith('354'):
            in_data = True
        if verb == 'QUIT':
            break
    writer.close()

async def main():
    server = await asyncio.start_server(serve, '127.0.0.1', 0)
    tmp = os.path.join(folder, 'port.tmp')
    open(tmp, 'w').write(str(server.sockets[0].getsockname()[1]))
    os.replace(tmp, os.path.join(folder, 'port'))
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()

asyncio.run(main())
)";

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs a Python script with the given arguments; what it prints.
inline std::string runPython(const std::string& script, const std::vector<std::string>& args) {
    TempDir dir;
    std::ofstream(dir.file("script.py")) << script;
    std::string command = "/usr/bin/python3 " + dir.file("script.py");
    for (const auto& a : args) command += " '" + a + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// The headers of a recorded message as Python's email package reads them: "Name=value" lines (folds
// unfolded), then "BODY=" and the body's repr.
inline std::string parsedMessage(const std::string& file) {
    return runPython(
        "import sys, email, email.policy\n"
        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)\n"
        "for k, v in m.items(): print(k + '=' + ' '.join(v.split()))\n"
        "print('BODY=' + repr(m.get_payload()))\n",
        {file});
}

}  // namespace velmora_test
