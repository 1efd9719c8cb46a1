/*
 * Drives RegistryKey through the DataNode interface: nodes open or create subkeys from HKLM and
 * HKCU roots, and each node's name is its root's name with the path appended. getValue maps
 * registry types onto StringData, LongData and BinaryData, expanding environment variables in
 * expand strings at read time, while getValueUnexpanded returns the stored text. Failures pass
 * through as ExceptionWin32Wrapper or IllegalState, the 32-bit view flag travels only through
 * openSubKey, and ExampleSettings shows a reader keeping defaults.
 */
#include "common/registry_key.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/exceptions.h"
#include "registry_test_home.h"

using namespace dorvane;
using dorvane::windows_specific::ExceptionWin32Wrapper;

namespace {

class RegistryNode : public RegistryTestHome {
  protected:
    void SetUp() override {
        RegistryTestHome::SetUp();
        RegistryKey root = RegistryKey::localMachine();
        // Creating Software succeeds only because each test starts from an empty store;
        // createSubKey throws on an existing key.
        node_ = root.createSubKey("Software")->createSubKey("Test");
    }
    std::shared_ptr<DataNode> node_;
};

TEST_F(RegistryNode, NamesFollowThePath) {
    RegistryKey::localMachine().openSubKey("Software\\Test")->createSubKey("a")->createSubKey("b");
    EXPECT_EQ(RegistryKey::localMachine().openSubKey("Software\\Test\\a")->name(), "HKLM\\Software\\Test\\a");
    EXPECT_EQ(node_->openSubKey("a\\b")->name(), "HKLM\\Software\\Test\\a\\b");
    EXPECT_EQ(RegistryKey::currentUser().name(), "HKCU");
    EXPECT_EQ(RegistryKey::currentUser().createSubKey("x")->name(), "HKCU\\x");
    EXPECT_EQ(node_->subKeyNames(), QStringList{"a"});
    EXPECT_EQ(node_->openSubKey("a")->subKeyNames(), QStringList{"b"});
    EXPECT_TRUE(node_->openSubKey("a\\b")->subKeyNames().isEmpty());
}

TEST_F(RegistryNode, GetValueConvertsEachType) {
    auto* key = static_cast<RegistryKey*>(node_.get());
    setenv("VELMORA_NODE_TEST", "/opt/x", 1);
    key->writeValue("sz", RegSz("%VELMORA_NODE_TEST%\\x"));
    key->writeValue("exp", std::make_shared<RegExpandSz>("%VELMORA_NODE_TEST%\\x"));
    key->writeValue("multi", RegMultiSz({"a", "b"}));
    key->writeValue("empty multi", RegMultiSz(QStringList{}));
    key->writeValue("dword", RegDword(0xFFFFFFFE));
    key->writeValue("bin", RegBinary({1, 2}));

    // A plain string keeps its variable unexpanded; only the expand type is expanded.
    EXPECT_EQ(boost::get<StringData>(node_->getValue("sz")).text, "%VELMORA_NODE_TEST%\\x");
    EXPECT_EQ(boost::get<StringData>(node_->getValue("exp")).text, "/opt/x\\x");
    setenv("VELMORA_NODE_TEST", "/srv", 1);  // expanded anew on every read
    EXPECT_EQ(boost::get<StringData>(node_->getValue("exp")).text, "/srv\\x");
    const QString deep =
        "/" + QString(12000, 'd');  // past any fixed buffer: still whole, never left as written
    setenv("VELMORA_NODE_TEST", deep.toStdString().c_str(), 1);
    EXPECT_EQ(boost::get<StringData>(node_->getValue("exp")).text, deep + "\\x");
    for (const char* name : {"sz", "exp"}) {
        SCOPED_TRACE(name);  // for a reader that expands the text itself: as written, whatever the type
        EXPECT_EQ(boost::get<StringData>(node_->getValueUnexpanded(name)).text, "%VELMORA_NODE_TEST%\\x");
    }
    // Multi-strings are joined with ";" by both getters, an empty list gives "", and 0xFFFFFFFE
    // reads as -2 because the DWORD is taken as signed.
    EXPECT_EQ(boost::get<StringData>(node_->getValueUnexpanded("multi")).text, "a;b");
    EXPECT_EQ(boost::get<LongData>(node_->getValueUnexpanded("dword")).number, -2);
    EXPECT_EQ(boost::get<StringData>(node_->getValue("multi")).text, "a;b");
    EXPECT_EQ(boost::get<StringData>(node_->getValue("empty multi")).text, "");
    EXPECT_EQ(boost::get<LongData>(node_->getValue("dword")).number, -2);
    EXPECT_EQ(boost::get<BinaryData>(node_->getValue("bin")).bytes, (std::vector<uint8_t>{1, 2}));
    // Numbers are not turned into text: a DWORD is LongData, so asking for StringData throws
    // bad_get.
    EXPECT_THROW(boost::get<StringData>(node_->getValue("dword")), boost::bad_get);

    // Written through the raw call so a QWORD exists; getValue refuses it as unsupported rather
    // than returning bytes.
    ASSERT_EQ(win32::RegSetValueExW(*openKey(kKeyAllAccess, localMachineRoot(), "Software\\Test"), u"qword",
                                    0, win32::REG_QWORD, std::vector<uint8_t>(8).data(), 8),
              0);
    EXPECT_THROW(node_->getValue("qword"), exceptions::ExceptionUnsupportedOperation);
    try {
        node_->getValue("missing");
        FAIL() << "no throw";
    } catch (const ExceptionWin32Wrapper& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_EQ(e.context(), "RegQueryValueEx");
    }
    unsetenv("VELMORA_NODE_TEST");
}

TEST_F(RegistryNode, FailuresPassThrough) {
    try {
        node_->openSubKey("missing");
        FAIL() << "no throw";
    } catch (const ExceptionWin32Wrapper& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_EQ(e.context(), "RegOpenKeyExW");
    }
    node_->createSubKey("sub");
    try {
        node_->createSubKey("sub");
        FAIL() << "no throw";
    } catch (const exceptions::ExceptionIllegalState& e) {
        EXPECT_STREQ(e.what(), "Key: sub already exists");
    }
    EXPECT_TRUE(node_->subKeyExists("SUB"));
    EXPECT_FALSE(node_->subKeyExists("none"));
    EXPECT_FALSE(node_->valueExists("none"));

    // Deleting through one node leaves the others valid; a node whose key is gone fails with the system's
    // code.
    auto sub = node_->openSubKey("sub");
    static_cast<RegistryKey*>(sub.get())->writeValue("v", RegDword(1));
    sub->deleteValue("v");
    EXPECT_FALSE(sub->valueExists("v"));
    // sub was opened before its key is deleted; its next call fails with 1018 instead of returning
    // an empty list.
    node_->deleteSubKey("sub");
    try {
        sub->valueNames();
        FAIL() << "no throw";
    } catch (const ExceptionWin32Wrapper& e) {
        EXPECT_EQ(e.code(), 1018u);
    }
    EXPECT_TRUE(node_->subKeyNames().isEmpty());
}

TEST_F(RegistryNode, ViewFlagIsInheritedByOpenedNodesOnly) {
    // HKLM\Software holds V twice: natively and in the 32-bit view below Wow6432Node.
    auto software = RegistryKey::localMachine().openSubKey("Software");
    software->createSubKey("V");
    software->createSubKey("Wow6432Node")->createSubKey("V");
    static_cast<RegistryKey*>(software->openSubKey("V").get())->writeValue("bits", RegDword(64));
    static_cast<RegistryKey*>(software->openSubKey("Wow6432Node\\V").get())->writeValue("bits", RegDword(32));

    // The third argument sets the 32-bit view; opened inherits it, so "V" under it resolves to
    // Wow6432Node\V and reads 32, while its name shows the path as asked.
    RegistryKey root32(localMachineRoot(), "HKLM", true);
    auto opened = root32.openSubKey("Software");
    EXPECT_EQ(boost::get<LongData>(opened->openSubKey("V")->getValue("bits")).number, 32);
    EXPECT_EQ(opened->openSubKey("V")->name(), "HKLM\\Software\\V");

    auto created = root32.createSubKey("Other");
    EXPECT_FALSE(static_cast<RegistryKey*>(created.get())->view32());
    EXPECT_TRUE(static_cast<RegistryKey*>(opened.get())->view32());
    // A node without the flag reads the native key.
    EXPECT_EQ(boost::get<LongData>(software->openSubKey("V")->getValue("bits")).number, 64);
}

// The pattern every configuration reader follows: default first, then one guarded read per value.
struct ExampleSettings {
    int32_t port = 8080;
    QString name = "default";
    // catch(...) swallows both a missing value's Win32 error and a mistyped value's bad_get, so a
    // field keeps its default on any failure and a failed port read never skips the name read.
    void read(DataNode& node) {
        try {
            port = boost::get<LongData>(node.getValue("port")).number;
        } catch (...) {
        }
        try {
            name = boost::get<StringData>(node.getValue("name")).text;
        } catch (...) {
        }
    }
};

TEST_F(RegistryNode, ReaderPatternKeepsDefaults) {
    auto* key = static_cast<RegistryKey*>(node_.get());
    ExampleSettings missing;
    missing.read(*node_);
    EXPECT_EQ(missing.port, 8080);
    EXPECT_EQ(missing.name, "default");

    key->writeValue("port", RegSz("9090"));  // a number stored as text counts as absent
    // A multi-string reads as StringData "a;b", so it replaces the default name.
    key->writeValue("name", RegMultiSz({"a", "b"}));
    ExampleSettings otherType;
    otherType.read(*node_);
    EXPECT_EQ(otherType.port, 8080);
    EXPECT_EQ(otherType.name, "a;b");

    key->writeValue("port", RegDword(9090));
    // Opened while the key exists; the node outlives the key's deletion below, so every read
    // through it then fails.
    auto gone = RegistryKey::localMachine().openSubKey("Software\\Test");
    ExampleSettings read;
    read.read(*gone);
    EXPECT_EQ(read.port, 9090);
    RegistryKey::localMachine().openSubKey("Software")->deleteSubKey("Test");
    ExampleSettings unreadable;
    unreadable.read(*gone);  // the key is gone: every value keeps its default
    EXPECT_EQ(unreadable.port, 8080);
    EXPECT_EQ(unreadable.name, "default");
}

}  // namespace
