// A private VELMORA_HOME (and with it a private registry store and event log) for one configuration test,
// with helpers to write registry fixtures: ".reg" texts imported through velmora-reg's import, and single
// values.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "tests/support/home_test.h"
#include "tools/velmora-reg/reg_tool.h"

namespace velmora_test {

inline const std::string kProductKey = "HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora";

class ConfigurationTestHome : public HomeTest {
  protected:
    void SetUp() override { importReg("[" + kProductKey + "]\n"); }

    // Imports `body` (sections and values of a ".reg" file, without the header) into the store.
    void importReg(const std::string& body) {
        const std::string file = home_ + "/fixture.reg";
        std::ofstream(file, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n" << body << "\n";
        importRegFile(file);
    }
    void importRegFile(const std::string& file) {
        std::istringstream in;
        std::ostringstream out, err;
        const int code = dorvane::velmora::regtool::runRegTool({"import", file}, in, out, err, false);
        ASSERT_EQ(code, 0) << err.str();
    }
    static std::shared_ptr<dorvane::DataNode> productKey() {
        return dorvane::RegistryKey::localMachine().openSubKey("Software\\dorvanesoft\\velmora");
    }
    // Writes one value below HKEY_LOCAL_MACHINE\Software\dorvanesoft\velmora\<subkey> (created when missing).
    static void setValue(const QString& subkey, const QString& name, const dorvane::RegistryDataT& value) {
        using namespace dorvane;
        QString path = "Software\\dorvanesoft\\velmora";
        if (!subkey.isEmpty()) path += "\\" + subkey;
        win32::HKEY key = nullptr;
        ASSERT_EQ(
            win32::RegCreateKeyExW(win32::HKEY_LOCAL_MACHINE, reinterpret_cast<const char16_t*>(path.utf16()),
                                   0, nullptr, 0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
        dorvane::setValue(makeKeyHandle(key), name, value);
    }
    static void setDword(const QString& subkey, const QString& name, uint32_t value) {
        setValue(subkey, name, dorvane::RegDword(value));
    }
    static void setText(const QString& subkey, const QString& name, const QString& value) {
        setValue(subkey, name, dorvane::RegSz(value));
    }
    static bool valueExists(const QString& subkey, const QString& name) {
        QString path = "Software\\dorvanesoft\\velmora";
        if (!subkey.isEmpty()) path += "\\" + subkey;
        try {
            return dorvane::RegistryKey::localMachine().openSubKey(path)->valueExists(name);
        } catch (...) {
            return false;
        }
    }
    // Lines of the event log that carry `id`.
    int eventCount(int id) const {
        std::ifstream file(home_ + "/eventlog/Application.jsonl");
        const std::string needle = "\"id\":" + std::to_string(id) + ",";
        int count = 0;
        for (std::string line; std::getline(file, line);) {
            if (line.find(needle) != std::string::npos) ++count;
        }
        return count;
    }
};

}  // namespace velmora_test
