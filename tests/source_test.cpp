#include "fonts/source.h"

#include <gtest/gtest.h>

namespace quillery::fonts {
namespace {

const std::optional<OSLists> kNoLists;
const std::optional<OSLists> kNoWindowsLists = OSLists{};
const std::optional<OSLists> kLists = OSLists{WindowsLists{{"segoeui", "arial", "timesnewroman"}, {"segoeuiemoji"}}};

struct Case {
  std::string path;
  std::string origin;
  std::string source;
  std::string name = "";
  const std::optional<OSLists>* lists = &kNoLists;
};

// Runs every case with the home folder written without and with a trailing "/".
void check(const std::string& os, const std::string& home, const std::vector<Case>& cases,
           std::map<std::string, std::string> vars = {}) {
  for (const std::string& h : {home, home + "/"}) {
    Env env{os, h, vars};
    for (const Case& c : cases) {
      SCOPED_TRACE(os + " home " + h + ": " + c.path + " (" + c.name + ")");
      auto [origin, source] = SourceOf(c.path, env, c.name, *c.lists);
      EXPECT_EQ(origin, c.origin);
      EXPECT_EQ(source, c.source);
    }
  }
}

TEST(SourceOf, MacOS) {
  check("macos", "/Users/x",
        {
            {"/Users/x/Library/Application Support/Adobe/CoreSync/plugins/livetype/.r/.1234.otf", "own", "Adobe Fonts"},
            {"/System/Library/Assets/com_apple_MobileAsset_Font7/a.ttc", "optional", "macOS, downloaded"},
            {"/System/Library/AssetsV2/com_apple_MobileAsset_Font7/x/a.ttc", "optional", "macOS, downloaded"},
            {"/System/Library/AssetsV3/a.ttc", "system", "macOS"},
            {"/System/Library/Fonts/Helvetica.ttc", "system", "macOS"},
            {"/Users/x/Library/Fonts/Foo.app/a.ttf", "own", "Installed by you"},  // before the application rule
            {"/Library/Fonts/Arial.ttf", "own", "Installed for all users"},
            {"/Applications/Some Tool.app/Contents/Resources/a.otf", "own", "From Some Tool"},
            {"/Applications/Outer.app/Contents/Inner.app/a.otf", "own", "From Outer"},
            {"/Users/x/Library/Application Support/a.ttf", "own", "From a.ttf"},
            {"/Users/x/Library/Application Support/Tool/Fonts/a.ttf", "own", "From Tool"},
            {"/Library/Application Support/Shared/a.ttf", "own", "From Shared"},
            {"/Users/x/Library/Containers/com.maker.tool/Data/a.ttf", "own", "From com.maker.tool"},
            {"/Users/x/Documents/a.ttf", "own", "Another folder of yours"},
            {"/Users/xy/a.ttf", "own", "Another folder"},
            {"/library/fonts/a.ttf", "own", "Another folder"},  // prefixes compare exactly
            {"/Volumes/Disk/.app/a.ttf", "own", "Another folder"},
        });
}

TEST(SourceOf, WithoutAHomeNoPathIsTheUsers) {
  // An empty (or root) home must not make every absolute path the user's.
  for (const char* home : {"", "/"}) {
    for (const char* os : {"macos", "linux"}) {
      Env env{os, home, {}};
      SCOPED_TRACE(std::string(os) + " home '" + home + "'");
      EXPECT_EQ(SourceOf("/opt/a.ttf", env, "", kNoLists).second, "Another folder");
      EXPECT_EQ(SourceOf("/Library/Fonts/a.ttf", env, "", kNoLists).second,
                std::string(os) == "macos" ? "Installed for all users" : "Another folder");
      EXPECT_EQ(SourceOf("/.fonts/a.ttf", env, "", kNoLists).second, "Another folder");
    }
  }
}

TEST(SourceOf, Windows) {
  const std::map<std::string, std::string> vars{{"WINDIR", "C:\\Windows"},
                                                {"LOCALAPPDATA", "C:\\Users\\x\\AppData\\Local"}};
  check("windows", "C:\\Users\\x",
        {
            {"C:\\Users\\x\\AppData\\Roaming\\Adobe\\CoreSync\\plugins\\livetype\\r\\1.otf", "own", "Adobe Fonts"},
            {"C:/Users/x/AppData/Roaming/ADOBE/coresync/Plugins/LiveType/r/1.otf", "own", "Adobe Fonts"},
            {"C:\\Users\\x\\AppData\\Local\\Microsoft\\Windows\\Fonts\\a.ttf", "own", "Installed by you"},
            {"c:\\users\\X\\APPDATA\\local\\microsoft\\windows\\FONTS\\a.ttf", "own", "Installed by you"},
            {"C:\\Windows\\Fonts\\arial.ttf", "", "Windows Fonts folder", "Arial"},
            {"C:\\WINDOWS\\FONTS\\x.ttf", "", "Windows Fonts folder", "X"},
            {"c:/windows/fonts/x.ttf", "", "Windows Fonts folder", "X"},
            {"C:\\Windows\\Fonts\\x.ttf", "", "Windows Fonts folder", "X", &kNoWindowsLists},
            {"C:\\Windows\\Fonts\\segoeui.ttf", "system", "Windows", "Segoe UI", &kLists},
            {"C:\\Windows\\Fonts\\times.ttf", "system", "Windows", "Times New Roman", &kLists},
            {"C:\\Windows\\Fonts\\seguiemj.ttf", "optional", "Windows, optional", "Segoe UI Emoji", &kLists},
            {"C:\\Windows\\Fonts\\comic.ttf", "own", "Installed for all users", "Comic Neue", &kLists},
            {"C:\\Windows\\Fonts\\sub\\a.ttf", "own", "Installed for all users", "", &kLists},
            {"C:\\Windows\\FontsX\\a.ttf", "own", "Another folder"},
            {"C:\\Users\\x\\AppData\\Roaming\\Tool\\a.ttf", "own", "From Tool"},
            {"C:\\Users\\x\\AppData\\Local\\Tool\\fonts\\a.ttf", "own", "From Tool"},
            {"C:\\Users\\x\\appdata\\roaming\\Tool\\a.ttf", "own", "Another folder"},  // markers need their case
            {"C:/Users/x/AppData/Roaming/Tool/a.ttf", "own", "Another folder"},
            {"C:\\Program Files\\Tool X\\fonts\\a.ttf", "own", "From Tool X"},
            {"C:\\Program Files (x86)\\Old\\a.ttf", "own", "From Old"},
            {"D:\\Fonts\\a.ttf", "own", "Another folder"},
        },
        vars);
}

TEST(SourceOf, WindowsFolderVariables) {
  struct VarCase {
    std::map<std::string, std::string> vars;
    std::string path;
    std::string source;
  } cases[] = {
      {{{"WINDIR", "C:\\Windows\\"}}, "C:\\Windows\\Fonts\\a.ttf", "Windows Fonts folder"},
      {{{"WINDIR", ""}, {"SystemRoot", "D:\\Win"}}, "d:\\win\\fonts\\a.ttf", "Windows Fonts folder"},
      {{}, "C:\\Windows\\Fonts\\a.ttf", "Windows Fonts folder"},
      {{{"WINDIR", "C:\\ÜBER"}}, "c:\\über\\fonts\\a.ttf", "Windows Fonts folder"},  // Unicode case
      {{{"LOCALAPPDATA", "E:\\Data\\"}}, "e:\\DATA\\Microsoft\\Windows\\Fonts\\a.ttf", "Installed by you"},
  };
  for (const VarCase& c : cases) {
    SCOPED_TRACE(c.path);
    Env env{"windows", "C:\\Users\\x", c.vars};
    EXPECT_EQ(SourceOf(c.path, env, "A", kNoLists).second, c.source);
  }
}

TEST(SourceOf, Linux) {
  check("linux", "/home/x",
        {
            {"/home/x/.local/share/fonts/a.ttf", "own", "Installed by you"},
            {"/home/x/.fonts/sub/a.ttf", "own", "Installed by you"},
            {"/usr/local/share/fonts/a.ttf", "own", "Installed for all users"},
            {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "system", "Linux packages"},
            {"/home/x/.local/share/Adobe/CoreSync/plugins/livetype/a.otf", "own", "Adobe Fonts"},
            {"/home/x/Downloads/a.ttf", "own", "Another folder of yours"},
            {"/home/xy/.fonts/a.ttf", "own", "Another folder"},
            {"/usr/share/fonts", "own", "Another folder"},
            {"/opt/Tool.app/a.ttf", "own", "Another folder"},  // application bundles are macOS's
        });
  // Any other system is read as Linux.
  EXPECT_EQ(SourceOf("/usr/share/fonts/a.ttf", Env{"freebsd", "/home/x", {}}, "", kNoLists).first, "system");
}

TEST(AppIn, NameAfterTheMarker) {
  EXPECT_EQ(appIn("/a/Library/Containers/Tool/x.ttf", "/Library/Containers/"), "Tool");
  EXPECT_EQ(appIn("C:\\Program Files\\Tool\\x.ttf", "\\Program Files\\"), "Tool");
  EXPECT_EQ(appIn("C:\\Program Files\\Tool/x.ttf", "\\Program Files\\"), "Tool");
  EXPECT_EQ(appIn("/x/Library/Containers/", "/Library/Containers/"), "");
  EXPECT_EQ(appIn("/x/Library/Containers/a.ttf", "/Library/Containers/"), "a.ttf");
  EXPECT_EQ(appIn("/x/Library/Fonts/a.ttf", "/Library/Containers/"), "");
  // The first occurrence counts.
  EXPECT_EQ(appIn("/A/Library/Containers/One/Library/Containers/Two/a", "/Library/Containers/"), "One");
}

}  // namespace
}  // namespace quillery::fonts
