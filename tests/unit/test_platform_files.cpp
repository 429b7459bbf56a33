// The file calls of platform/ with the paths a game folder may have (spaces, parentheses, non-ASCII
// characters, more than Windows' 260), the read-only attribute on the updater's own files, and the
// add-ons folder taken from the module's folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform.h"
#include "PlatformFiles.h"
#include "support/temp_file.h"
#include "zubplugin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The test's own folder making and attribute setting, apart from the code under test.
#ifdef _WIN32
std::wstring testWide(const std::string& path) {
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(wide.size() - 1);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    return L"\\\\?\\" + wide;
}
bool makeFolder(const std::string& path) { return CreateDirectoryW(testWide(path).c_str(), nullptr) != 0; }
bool removeFolder(const std::string& path) { return RemoveDirectoryW(testWide(path).c_str()) != 0; }
bool setReadOnly(const std::string& path) {
    return SetFileAttributesW(testWide(path).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
}
#else
bool makeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }
bool removeFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }
bool setReadOnly(const std::string& path) { return chmod(path.c_str(), 0444) == 0; }
#endif

// An absolute folder for the test, '/'-separated as the plugin's paths are (Windows takes both).
std::string testBase() {
    std::string base = uniqueTempPath("zub_platform_files").string();
    for (char& c : base)
        if (c == '\\') c = '/';
    return base;
}

void collectName(const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); }

bool writeText(const std::string& path, const char* text) {
    std::FILE* file = platformOpenFile(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fputs(text, file) >= 0;
    return std::fclose(file) == 0 && written;
}

std::string readText(const std::string& path) {
    std::FILE* file = platformOpenFile(path.c_str(), "rb");
    if (file == nullptr) return "(cannot open)";
    char buffer[256];
    size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    return std::string(buffer, got);
}

}  // namespace

// Every call of the install on files in folders of these names, the last one past MAX_PATH.
TEST(PlatformFiles, EveryCallWorksInFoldersOfAnyNameAndLength) {
    std::string longName;
    for (int i = 0; i < 14; ++i) longName += "/a-long-folder-name-" + std::to_string(10 + i);
    const std::string names[] = {"/Game Server (test)", "/Game Server (test) \xC3\xBC\xE6\x97\xA5\xE6\x9C\xAC",
                                 longName};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string base = testBase();
        std::vector<std::string> folders = {base};
        for (size_t at = name.find('/', 1); at != std::string::npos; at = name.find('/', at + 1))
            folders.push_back(base + name.substr(0, at));
        folders.push_back(base + name);
        for (const std::string& folder : folders) ASSERT_TRUE(makeFolder(folder)) << folder;
        const std::string dir = folders.back();
        const std::string module = dir + "/zubplugin_i486.so", temporary = dir + "/zubplugin_i486.so.tmp-1";
        const std::string lock = dir + "/zubplugin_i486.so.lock";
        if (name == longName) {
            EXPECT_GT(module.size(), 260u);
        }

        EXPECT_TRUE(platformCreateExclusive(temporary.c_str()));
        EXPECT_FALSE(platformCreateExclusive(temporary.c_str()));
        EXPECT_TRUE(platformPathExists(temporary.c_str()));
        EXPECT_TRUE(writeText(temporary, "new"));
        EXPECT_TRUE(platformFlushFile(temporary.c_str()));
        EXPECT_TRUE(writeText(module, "old"));
        char before[128], after[128];
        EXPECT_TRUE(platformFileFingerprint(module.c_str(), before, sizeof before));
        EXPECT_TRUE(platformReplaceFile(temporary.c_str(), module.c_str()));
        EXPECT_EQ(readText(module), "new");
        EXPECT_FALSE(platformPathExists(temporary.c_str()));
        EXPECT_TRUE(platformFileFingerprint(module.c_str(), after, sizeof after));
        EXPECT_STRNE(before, after);
        EXPECT_TRUE(platformFlushDirectory(dir.c_str()));

        PlatformFileLock* held = platformTryLockFile(lock.c_str(), true);
        EXPECT_NE(held, nullptr);
        platformUnlockFile(held);

        std::vector<std::string> listed;
        EXPECT_TRUE(platformListDirectory(dir.c_str(), "zubplugin_i486.so", collectName, &listed));
        EXPECT_EQ(listed.size(), 2u);

        EXPECT_TRUE(platformRemoveFile(module.c_str()));
        EXPECT_TRUE(platformRemoveFile(lock.c_str()));
        EXPECT_FALSE(platformPathExists(module.c_str()));
        for (size_t i = folders.size(); i-- > 0;) EXPECT_TRUE(removeFolder(folders[i])) << folders[i];
    }
}

// A read-only attribute on one of the updater's files (Windows refuses to replace, remove or write
// such a file) is cleared by the calls that replace, remove or lock it.
TEST(PlatformFiles, ReadOnlyFilesOfTheUpdaterAreReplacedRemovedAndLocked) {
    const std::string dir = testBase();
    ASSERT_TRUE(makeFolder(dir));
    const std::string state = dir + "/m.so.state", previous = dir + "/m.so.previous", lock = dir + "/m.so.lock";
    const std::string temporary = dir + "/m.so.tmp-1";
    for (const std::string& file : {state, previous, lock}) {
        ASSERT_TRUE(writeText(file, "old"));
        ASSERT_TRUE(setReadOnly(file));
    }

    ASSERT_TRUE(writeText(temporary, "new"));
    EXPECT_TRUE(platformReplaceFile(temporary.c_str(), state.c_str()));
    EXPECT_EQ(readText(state), "new");

#ifdef _WIN32
    // The attribute holds (Wine as root still refuses the removal, if not the replacement or writing).
    EXPECT_FALSE(DeleteFileW(testWide(previous).c_str()));
#endif
    EXPECT_TRUE(platformRemoveFile(previous.c_str()));
    EXPECT_FALSE(platformPathExists(previous.c_str()));

    PlatformFileLock* held = platformTryLockFile(lock.c_str(), true);
    EXPECT_NE(held, nullptr);
    platformUnlockFile(held);

    for (const std::string& file : {state, lock}) EXPECT_TRUE(platformRemoveFile(file.c_str())) << file;
    EXPECT_TRUE(removeFolder(dir));
}

TEST(AddonsDirOfModule, TheNearestFolderNamedAddons) {
    struct Case {
        const char* moduleDir;
        const char* addonsDir;  // null: none
    } cases[] = {
        {"cstrike/addons", "cstrike/addons"},
        {"/srv/game (1)/cstrike/addons", "/srv/game (1)/cstrike/addons"},
        {"C:/Game Server/cstrike/addons/zub", "C:/Game Server/cstrike/addons"},
        {"/addons/cstrike/addons/a/b", "/addons/cstrike/addons"},
        {"addons", "addons"},
        {"../updater", nullptr},
        {"/srv/cstrike/myaddons", nullptr},
        {"/srv/cstrike/addons2", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moduleDir);
        char out[64] = "unchanged";
        EXPECT_EQ(addonsDirOfModule(c.moduleDir, out, sizeof out), c.addonsDir != nullptr);
        if (c.addonsDir != nullptr) {
            EXPECT_STREQ(out, c.addonsDir);
        }
    }
    char small[8];
    EXPECT_FALSE(addonsDirOfModule("/srv/cstrike/addons", small, sizeof small));
}
