// The installation directory as an operator handles it: backed up and restored into another folder with the
// README's own commands (the old folder gone, or still there with another certificate), each file in it
// with the mode it must have under the usual umask and under the service's, and folders spelt every way an
// operator may spell them: so deep that every path below it passes 260 characters, with a %NAME% in its
// name, VELMORA_HOME set but empty, a long "dir_temp", and too long for the settings store. vl_collector_svc
// with its own VELMORA_HOME below a TempDir, the TLS listener on a free port; the agents share no code with
// the collector's TLS: Python's ssl module trusting only the certificate taken before the backup, and
// vl_agent on OpenSSL.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;
namespace fs = std::filesystem;

const std::string kUuid = "5e1a0001-aaaa-4bbb-8ccc-000000000001";
const std::string kSecret(64, 's');
const std::string kSuccess = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";
const std::string kRefused = "connected TLSv1.2\nrecv " + hex("AUTH_ERROR\n") + "\n";
constexpr const char* kPackagedHome = "/var/lib/velmora";

// The command lines of the README's indented blocks that begin with `start`, without their comments.
std::vector<std::string> readmeCommands(const std::string& start) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/README.md");
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) != 0) continue;
        std::string command = line.substr(line.find_first_not_of(' '));
        if (command.rfind(start, 0) != 0) continue;
        if (const size_t comment = command.find("  # "); comment != std::string::npos) command.erase(comment);
        command.erase(command.find_last_not_of(' ') + 1);
        commands.push_back(command);
    }
    EXPECT_FALSE(commands.empty()) << "the README has no command starting with " << start;
    return commands;
}

std::string replaced(std::string text, const std::string& what, const std::string& by) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
        text.replace(at, what.size(), by);
    return text;
}

// A DWORD as a .reg file writes it.
std::string dword(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", unsigned(value));
    return text;
}

int modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The process's umask for as long as the object lives; programs the test starts meanwhile inherit it.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t saved_;
};

// The machine's root as the programs of this test see it: read-only, in a mount namespace of the test
// process's own (which the programs it starts afterwards share), with the test's folder on a tmpfs and the
// default installation directory "/var/lib/velmora" bound to `home` in it (on a tmpfs over "/var/lib"). What
// a collector would write below "/" then fails instead of landing on the machine, and what it writes to the
// default installation directory lands in `home`. Needs root, and is made before the test starts a thread
// or writes to its folder; when the object goes the root is writable again and nothing stays mounted, so the
// test's folder is removed as usual.
class ReadOnlyRoot {
  public:
    ReadOnlyRoot(const std::string& testFolder, const std::string& home) {
        if (::geteuid() != 0) {
            why_ = "needs root to make a mount namespace";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // Room enough that an action's backup file finds the free space it asks for (64 MiB); a tmpfs takes
        // memory only for what is written to it.
        if (!mountAt("tmpfs", testFolder, "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700")) return;
        std::filesystem::create_directories(home);
        if (!mountAt("tmpfs", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755")) return;
        std::filesystem::create_directories(kPackagedHome);
        if (!mountAt(home, kPackagedHome, nullptr, MS_BIND, nullptr)) return;
        if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why_ = std::string("the root cannot be made read-only: ") + std::strerror(errno);
            return;
        }
        readOnly_ = true;
    }
    ~ReadOnlyRoot() {
        if (readOnly_) ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND, nullptr);
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
    ReadOnlyRoot(const ReadOnlyRoot&) = delete;
    ReadOnlyRoot& operator=(const ReadOnlyRoot&) = delete;
    // Empty when the root is read-only as described; else why not.
    const std::string& why() const { return why_; }

  private:
    bool mountAt(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                 const char* options) {
        if (::mount(source.c_str(), target.c_str(), type, flags, options) != 0) {
            why_ = "cannot mount " + target + ": " + std::strerror(errno);
            return false;
        }
        mounted_.push_back(target);
        return true;
    }

    std::vector<std::string> mounted_;
    bool readOnly_ = false;
    std::string why_;
};

class OperatorHome : public CollectorProcess {
  protected:
    // A fresh installation directory `name` below the test's folder: the packaged defaults, the TLS listener
    // alone on a free port (security level 0) and a text-file action writing to out/events.txt.
    void freshHome(const std::string& name) {
        homeName_ = name;
        configureTlsListenerHome();
    }
    // A syslog action "Syslog down" with the id `uuid`, sending over TCP to 127.0.0.1:`port`.
    void addSyslogAction(const std::string& uuid, int port) {
        importReg(
            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Syslog down]\n"
            "\"type\"=dword:00000002\n\"Position\"=dword:00000003\n\"enable\"=dword:00000001\n"
            "\"use_collector\"=dword:00000001\n\"polling_interval\"=dword:00000001\n\"uuid\"=\"" +
            uuid + "\"\n\"SyslogHost\"=\"127.0.0.1\"\n\"SyslogPort\"=dword:" + dword(port) +
            "\n\"SyslogUseTCP\"=dword:00000001\n");
    }
    std::string authenticate(const std::string& secret) {
        return pythonAgent({"send:" + hex("e2e-host:" + kUuid + ":" + secret), "recv:13"});
    }
    // The README's command lines that begin with `start`, run by the shell on the folder `home` (for its
    // /var/lib/velmora), the test's archive and the test's own user (for the service's).
    void runReadme(const std::string& start, const std::string& home) {
        for (const std::string& line : readmeCommands(start)) {
            std::string command = replaced(line, kPackagedHome, home);
            command = replaced(command, "/root/velmora-backup.tar.gz", dir_.file("velmora-backup.tar.gz"));
            command = replaced(command, "id -u velmora", "id -u");
            const pid_t pid = spawn({"/bin/sh", "-c", command}, {}, dir_.file("sh.out"), dir_.file("sh.err"));
            ASSERT_EQ(pid > 0 ? waitExit(pid) : -1, 0) << command << "\n" << readFile(dir_.file("sh.err"));
        }
    }
    // What the collector made outside its installation directory and outside "dir_temp" (when the test set
    // one apart), as the paths in the test's folder: all but the test's own files, the folders on the way to
    // those two and to the working directory, and the working directory itself (not what is in it); below
    // the two, a name with a "%" (a path whose expansion was given up).
    std::string strays() const {
        static const std::set<std::string> kTestFiles = {
            "stdout",    "stderr",        "reg.out",     "reg.err",     "fixture.reg", "agent.out",
            "agent.err", "collector.pem", "openssl.out", "openssl.err", "py.out",      "py.err"};
        const auto below = [](const std::string& path, const std::string& folder) {
            return !folder.empty() && path.size() > folder.size() &&
                   path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
        };
        std::string found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            const std::string path = entry.path().string();
            if (entry.path().parent_path() == dir_.path() &&
                kTestFiles.count(entry.path().filename().string()))
                continue;
            if (path == workingDirectory_ || below(workingDirectory_, path)) continue;
            bool kept = false;
            for (const std::string& folder : {home(), tempFolder_}) {
                if (folder.empty()) continue;
                kept = kept || path == folder || below(folder, path) ||
                       (below(path, folder) && path.find('%', folder.size()) == std::string::npos);
            }
            if (!kept) found += path + "\n";
        }
        return found;
    }
    // The installation directory as the collector names it in its events.
    std::string namedHome() const { return homeVariable_ && homeVariable_->empty() ? kPackagedHome : home(); }
    // The temporary folder: its path, and as the collector names it in its events.
    std::string temp() const { return tempFolder_.empty() ? home() + "/temp/collector" : tempFolder_; }
    std::string namedTemp() const {
        return tempFolder_.empty() ? namedHome() + "/temp/collector" : tempFolder_;
    }

    // A fresh home (freshHome) served to the end: the collector makes its certificate and keeps an agent's
    // secret, a text-file action writes the agent's records, a syslog action whose receiver never answers
    // holds its records, a chunk that is no frame is dumped (event 141), and the stop keeps the actions'
    // backup files with every record still waiting; each file is where its setting puts it: below the home,
    // or in the temporary folder `tempFolder_` when the test set one.
    void serveEveryFile() {
        addSyslogAction(kSyslogAction, down_.port());
        startCollector();
        EXPECT_EQ(strays(), "");
        EXPECT_TRUE(eventLines(120).empty()) << eventLog();
        const std::vector<std::string> created = eventLines(103);
        ASSERT_EQ(created.size(), 1u) << eventLog();
        EXPECT_TRUE(contains(created[0], namedHome() + "/secure/vl_collector_svc.pfx")) << created[0];
        takeCertificate();
        ASSERT_EQ(authenticate(kSecret), kSuccess);
        ASSERT_EQ(agent({"--tls", "--tls-cert", pem_, "--secret", kSecret, "--host", "e2e-host", "--uuid",
                         kUuid, "--count", "2", "--events", "3", "--action", kTextAction, "--timeout", "10"}),
                  0)
            << readFile(dir_.file("agent.err"));
        EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 6; })) << textFile();
        ASSERT_EQ(
            agent({"--tls", "--tls-cert", pem_, "--secret", kSecret, "--host", "e2e-host", "--uuid", kUuid,
                   "--count", "2", "--events", "3", "--action", kSyslogAction, "--timeout", "10"}),
            0)
            << readFile(dir_.file("agent.err"));
        // A chunk that is no frame: dumped in the temporary folder, and the event names the file.
        ASSERT_EQ(pythonAgent({"send:" + hex("e2e-host:" + kUuid + ":" + kSecret), "recv:13",
                               "send:" + hex(std::string(64, 'G')), "sleep:300"}),
                  kSuccess);
        ASSERT_TRUE(waitFor([&] { return !eventLines(141).empty(); })) << eventLog();
        std::vector<std::string> dumps;
        for (const auto& entry : fs::directory_iterator(temp()))
            if (entry.path().extension() == ".dump") dumps.push_back(entry.path().filename().string());
        EXPECT_EQ(dumps.size(), 1u) << debugLog();
        for (const std::string& dump : dumps) {  // the stop below is checked without it too
            EXPECT_TRUE(dump.starts_with("vl_collector_20") && dump.ends_with(".dump")) << dump;
            EXPECT_EQ(dump.find('$'), std::string::npos) << dump;
            EXPECT_EQ(readFile(temp() + "/" + dump), std::string(64, 'G') + "#\n");
            EXPECT_TRUE(contains(eventLines(141)[0], namedTemp() + "/" + dump)) << eventLines(141)[0];
        }
        ASSERT_EQ(stopCollector(), 0);

        EXPECT_TRUE(contains(debugLog(), "Start service now"));
        for (const std::string& file :
             {home() + "/secure/vl_collector_svc.pfx", home() + "/secure/tls_secrets.tmp",
              temp() + "/action_backup_" + std::string(kTextAction) + ".tmp",
              temp() + "/action_textfile_" + std::string(kTextAction) + ".writing"})
            EXPECT_TRUE(fs::exists(file)) << file;
        // The syslog action's six records, kept for the next start.
        const std::string backup = temp() + "/action_backup_" + std::string(kSyslogAction) + ".tmp";
        EXPECT_TRUE(fs::exists(backup) && fs::file_size(backup) > 0) << backup;
        for (const char* lost : {"are lost", "items dropped"})
            EXPECT_FALSE(contains(debugLog(), lost)) << debugLog();
    }

    std::string tempFolder_;      // "dir_temp" when the test sets one apart: its path
    const RefusingTcpPort down_;  // the syslog action's receiver in serveEveryFile: never reached

    // The stored "secure_certificate_file" as velmora-reg shows it.
    std::string storedCertificateFile() {
        EXPECT_EQ(reg({"query", kCollector, "/v", "secure_certificate_file"}), 0);
        const std::string out = readFile(dir_.file("reg.out"));
        const std::string type = "REG_SZ    ";
        const size_t at = out.find(type);
        return at == std::string::npos ? out
                                       : out.substr(at + type.size(), out.find('\n', at) - at - type.size());
    }

    // Sets a collector up in one folder, lets an agent keep its secret, backs the folder up as the README
    // says, and restores it into another folder as the README says; the old folder is removed, or stays
    // with a certificate made anew. `fullPath`: the registry names the certificate by its full path, as
    // earlier versions stored it. The agent that knew the old certificate and secret then gets in, and one
    // with another secret is refused.
    void backUpAndRestore(bool fullPath, bool oldFolderStays) {
        freshHome("old-machine/velmora");
        const std::string oldHome = home();
        startCollector();
        EXPECT_EQ(eventLines(103).size(), 1u);
        takeCertificate();
        ASSERT_EQ(authenticate(kSecret), kSuccess);
        ASSERT_EQ(stopCollector(), 0);
        ASSERT_TRUE(fs::exists(oldHome + "/secure/tls_secrets.tmp"));
        if (fullPath) {
            ASSERT_EQ(reg({"add", kCollector, "/v", "secure_certificate_file", "/d",
                           oldHome + "/secure/vl_collector_svc.pfx", "/f"}),
                      0);
        } else {
            EXPECT_EQ(storedCertificateFile(), "%VELMORA_HOME%/secure/vl_collector_svc.pfx");
        }
        runReadme("(umask 077 && tar -C /var/lib/velmora -czpf", oldHome);
        EXPECT_EQ(modeOf(dir_.file("velmora-backup.tar.gz")), 0600);

        if (oldFolderStays) {
            // The old folder's collector makes itself another certificate after the backup.
            fs::remove(oldHome + "/secure/vl_collector_svc.pfx");
            fs::remove_all(oldHome + "/eventlog");  // startCollector waits for this start's events
            startCollector();
            EXPECT_EQ(eventLines(103).size(), 1u);
            ASSERT_EQ(stopCollector(), 0);
        } else {
            fs::remove_all(oldHome);
        }

        homeName_ = "new-machine/srv/velmora";
        runReadme("mkdir -p /var/lib/velmora && tar -C /var/lib/velmora -xzpf", home());
        fs::create_directories(home() + "/out");
        startCollector();
        EXPECT_TRUE(eventLines(103).empty()) << eventLog();
        const std::vector<std::string> loaded = eventLines(105);
        ASSERT_EQ(loaded.size(), 1u) << eventLog();
        EXPECT_TRUE(contains(loaded[0], home() + "/secure/vl_collector_svc.pfx")) << loaded[0];
        EXPECT_EQ(authenticate(kSecret), kSuccess) << readFile(dir_.file("py.err"));
        EXPECT_EQ(authenticate(std::string(64, 'x')), kRefused);
        EXPECT_EQ(agent({"--tls", "--tls-cert", pem_, "--secret", kSecret, "--host", "e2e-host", "--uuid",
                         kUuid, "--count", "2", "--events", "3", "--action", kTextAction, "--timeout", "10"}),
                  0)
            << readFile(dir_.file("agent.err"));
        EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") == 6; })) << textFile();
        EXPECT_EQ(stopCollector(), 0);
        if (oldFolderStays) {
            EXPECT_EQ(eventLog().find(oldHome), std::string::npos);
        }
    }
};

TEST_F(OperatorHome, ARestoreIntoAnotherFolderKeepsTheCertificateAndTheAgentsSecrets) {
    backUpAndRestore(false, false);
}

TEST_F(OperatorHome, AnEarlierRegistryNamingTheGoneFolderFindsTheRestoredCertificate) {
    backUpAndRestore(true, false);
}

TEST_F(OperatorHome, AnEarlierRegistryNeverReadsTheOldFolderThatIsStillThere) {
    backUpAndRestore(true, true);
}

// After a run that made each of them, the files that hold settings, secrets or agents' records are 0600 and
// the outputs follow the umask: under the usual umask 0022 and the service's 0027. A store an earlier
// version left readable by others is narrowed at the start.
TEST_F(OperatorHome, EachFileHasItsModeWhateverTheUmask) {
    const std::string syslogUuid = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c99";
    const RefusingTcpPort down;  // the syslog action's receiver, never reached: its records wait on disk
    const std::string user = std::to_string(::getuid());
    struct FileMode {
        std::string file;
        int mode0022;
        int mode0027;
    };
    const std::vector<FileMode> kWhileRunning = {
        {"registry.db", 0600, 0600},
        {"registry.db-wal", 0600, 0600},
        {"registry.db-shm", 0600, 0600},
        {"registry-user-" + user + ".db", 0600, 0600},
        {"secure/machine.key", 0600, 0600},
        {"secure/vl_collector_svc.pfx", 0600, 0600},
        {"secure/tls_secrets.tmp", 0600, 0600},
        {"temp/collector/action_backup_" + syslogUuid + ".tmp", 0600, 0600},
        {"temp/collector/action_textfile_" + std::string(kTextAction) + ".writing", 0600, 0600},
        {"out/events.txt", 0644, 0640},
        {"logs/vl_collector_svc_1.log", 0644, 0640},
        {"eventlog/Application.jsonl", 0644, 0640},
        {"vl_collector_svc.lock", 0644, 0640},
    };
    for (const mode_t mask : {mode_t(0022), mode_t(0027)}) {
        SCOPED_TRACE("umask 0" + std::to_string(mask == 0022 ? 22 : 27));
        const ScopedUmask umask(mask);
        freshHome(mask == 0022 ? "umask-0022/velmora" : "umask-0027/velmora");
        addSyslogAction(syslogUuid, down.port());
        EXPECT_EQ(modeOf(home() + "/registry.db"), 0600) << "as velmora-reg made it";
        ASSERT_EQ(::chmod((home() + "/registry.db").c_str(), 0644), 0);  // as an earlier version left it

        startCollector();
        takeCertificate();
        ASSERT_EQ(authenticate(kSecret), kSuccess);
        for (const std::string& action : {std::string(kTextAction), syslogUuid})
            ASSERT_EQ(agent({"--tls", "--tls-cert", pem_, "--secret", kSecret, "--host", "e2e-host", "--uuid",
                             kUuid, "--count", "2", "--events", "3", "--action", action, "--timeout", "10"}),
                      0)
                << readFile(dir_.file("agent.err"));
        // A chunk that is no frame: dumped as it came.
        ASSERT_EQ(pythonAgent({"send:" + hex("e2e-host:" + kUuid + ":" + kSecret), "recv:13",
                               "send:" + hex(std::string(64, 'G')), "sleep:300"}),
                  kSuccess);
        const std::string backup = home() + "/temp/collector/action_backup_" + syslogUuid + ".tmp";
        ASSERT_TRUE(waitFor([&] {
            return countOf(textFile(), "\n") == 6 && fs::exists(backup) &&
                   fs::exists(home() + "/secure/tls_secrets.tmp");
        })) << textFile();
        std::vector<std::string> dumps;
        ASSERT_TRUE(waitFor([&] {
            dumps.clear();
            for (const auto& entry : fs::directory_iterator(home() + "/temp/collector"))
                if (entry.path().extension() == ".dump") dumps.push_back(entry.path().string());
            return !dumps.empty();
        })) << debugLog();

        for (const FileMode& f : kWhileRunning) {
            SCOPED_TRACE(f.file);
            EXPECT_EQ(modeOf(home() + "/" + f.file), mask == 0022 ? f.mode0022 : f.mode0027);
        }
        for (const std::string& dump : dumps) EXPECT_EQ(modeOf(dump), 0600) << dump;
        for (const auto& entry : fs::recursive_directory_iterator(home() + "/secure")) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700 : 0600);
        }
        // The stop writes the syslog action's waiting records to its backup file.
        ASSERT_EQ(stopCollector(), 0);
        EXPECT_GT(fs::file_size(backup), 0u);
        EXPECT_EQ(modeOf(backup), 0600);
        EXPECT_EQ(modeOf(home() + "/registry.db"), 0600);
    }
}

// A folder of 249 characters: the debug log, the certificate, the agents' secrets, the backup and output
// files each have a path past 260 characters, and each is made in it and used, as in any other folder. The
// collector runs from a fresh working directory and leaves nothing there or beside it.
TEST_F(OperatorHome, ADeepFolderKeepsEveryFileInIt) {
    constexpr size_t kHomeLength = 249;
    workingDirectory_ = dir_.file("outside/work");
    ASSERT_TRUE(fs::create_directories(workingDirectory_));
    const size_t prefix = dir_.path().string().size() + std::string("/deep/").size();
    if (prefix + 20 > kHomeLength) GTEST_SKIP() << "the temporary folder's path is too long: " << dir_.path();
    freshHome("deep/" + std::string(kHomeLength - prefix, 'd'));
    ASSERT_EQ(home().size(), kHomeLength);

    serveEveryFile();
    EXPECT_EQ(strays(), "");
}

// A folder whose name holds a %NAME% that is set: every path is expanded once, so the name stays a name and
// nothing is made in the folder it would expand to.
TEST_F(OperatorHome, AHomeWithAnEnvironmentNameInItsNameKeepsEveryFileInIt) {
    ::setenv("VT_NAME_IN_HOME", "expanded", 1);  // the collector inherits it
    freshHome("named-%VT_NAME_IN_HOME%/velmora");
    serveEveryFile();
    EXPECT_EQ(strays(), "");
    EXPECT_FALSE(fs::exists(dir_.file("named-expanded")));
    ::unsetenv("VT_NAME_IN_HOME");
}

// The same folder, with "dir_temp" and the text-file action's "TextFilename" written as expandable texts
// (REG_EXPAND_SZ) that name it by %VELMORA_HOME%: they too are expanded once, so the text file, the backup
// files and the dumps are made in the home and the stop loses nothing.
TEST_F(OperatorHome, ExpandableSettingsBelowAHomeWithAnEnvironmentNameInItsNameStayInIt) {
    ::setenv("VT_NAME_IN_HOME", "expanded", 1);
    freshHome("named-%VT_NAME_IN_HOME%/velmora");
    ASSERT_EQ(reg({"add", kCollector, "/v", "dir_temp", "/t", "REG_EXPAND_SZ", "/d",
                   "%VELMORA_HOME%/temp/collector", "/f"}),
              0);
    ASSERT_EQ(reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\E2E Text", "/v", "TextFilename",
                   "/t", "REG_EXPAND_SZ", "/d", "%VELMORA_HOME%/out/events.txt", "/f"}),
              0);
    serveEveryFile();
    EXPECT_EQ(strays(), "");
    EXPECT_FALSE(fs::exists(dir_.file("named-expanded")));
    ::unsetenv("VT_NAME_IN_HOME");
}

// VELMORA_HOME set but empty is no installation directory: the collector uses the default one for
// everything, its lock, its store, its logs, its temporary and output files. The test sees the machine's root
// read-only and "/var/lib/velmora" as a folder of its own (ReadOnlyRoot), so a file meant for "/logs" or
// "/temp/collector" fails where it would have landed at the root.
TEST_F(OperatorHome, AnEmptyHomeVariableMeansTheDefaultHome) {
    const ReadOnlyRoot root(dir_.path().string(), dir_.file("home"));
    if (!root.why().empty()) GTEST_SKIP() << root.why();
    homeVariable_ = "";
    freshHome("home");
    serveEveryFile();
    EXPECT_TRUE(fs::exists(home() + "/vl_collector_svc.lock"));
    EXPECT_TRUE(fs::exists(home() + "/registry.db"));
    EXPECT_EQ(strays(), "");
}

// A "dir_temp" whose path alone is longer than 260 characters, outside the home: the dump of undecodable
// bytes, the action's backup file and its write note are made in it, with their names whole, and nothing
// lands beside it.
TEST_F(OperatorHome, ALongTemporaryFolderKeepsEveryFileInIt) {
    constexpr size_t kTempLength = 270;
    const size_t prefix = dir_.path().string().size() + std::string("/temp-parent/").size();
    if (prefix + 20 > kTempLength) GTEST_SKIP() << "the temporary folder's path is too long: " << dir_.path();
    tempFolder_ = dir_.file("temp-parent/" + std::string(kTempLength - prefix, 't'));
    ASSERT_EQ(tempFolder_.size(), kTempLength);
    ASSERT_TRUE(fs::create_directories(tempFolder_));
    freshHome("home");
    ASSERT_EQ(reg({"add", kCollector, "/v", "dir_temp", "/d", tempFolder_, "/f"}), 0);
    serveEveryFile();
    EXPECT_EQ(strays(), "");
}

// SQLite opens a store only while its full path is at most 504 bytes (its path limit of 512 less the
// "-journal" it may put beside the store), and the collector keeps two stores in its home: the settings and
// the user's, which is longer. A home at that limit serves; one byte longer, and a home long enough that the
// settings store itself cannot open, are refused at the start with event 170 naming the store, its length and
// the limit.
TEST_F(OperatorHome, AHomeTooLongForTheSettingsStoreIsRefusedWithTheLimit) {
    constexpr size_t kStoreLimit = 504;
    const std::string userStore = "registry-user-" + std::to_string(::getuid()) + ".db";
    const std::string base = fs::canonical(dir_.path()).string();
    const size_t longest = kStoreLimit - 1 - userStore.size();
    struct Case {
        const char* what;
        size_t length;
        std::string store;  // the store refused; empty: the home serves
    };
    const Case kCases[] = {
        {"at the limit", longest, ""},
        {"one byte over for the user's store", longest + 1, userStore},
        {"over for the settings store", kStoreLimit - std::string("/registry.db").size() + 3, "registry.db"},
    };
    char fill = 'a';
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        homeName_ = velmora_test::folderNameOfLength(base, c.length, fill++);
        ASSERT_EQ(base.size() + 1 + homeName_.size(), c.length);
        ASSERT_TRUE(fs::create_directories(home()));
        // The settings store of the last case cannot be made at all.
        if (c.store != "registry.db") configureTlsListenerHome();
        if (c.store.empty()) {
            startCollector();
            EXPECT_TRUE(eventLines(170).empty()) << eventLog();
            takeCertificate();
            EXPECT_EQ(authenticate(kSecret), kSuccess);
            EXPECT_EQ(stopCollector(), 0);
            EXPECT_TRUE(fs::exists(home() + "/" + userStore));  // the certificate's password, protected
            continue;
        }
        pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                     dir_.file("stderr"));
        ASSERT_GT(pid_, 0);
        EXPECT_TRUE(waitFor([&] { return !eventLines(170).empty() || !eventLines(112).empty(); }))
            << readFile(dir_.file("stdout"));
        const std::vector<std::string> refused = eventLines(170);
        EXPECT_EQ(refused.size(), 1u) << eventLog();
        for (const std::string& line : refused) {
            EXPECT_TRUE(contains(line, "the settings store " + home() + "/" + c.store + " has a path of " +
                                           std::to_string(c.length + 1 + c.store.size()) + " bytes"))
                << line;
            EXPECT_TRUE(contains(line, "SQLite opens a store only up to a path of 504 bytes")) << line;
            EXPECT_TRUE(contains(line, "whose full path is at most " + std::to_string(longest) + " bytes"))
                << line;
        }
        EXPECT_EQ(stopCollector(), 0);
    }
}

}  // namespace
