// The diagnostics export works in /tmp/diagnostics, where any local user may write: the service
// makes the folder anew for each export, readable by itself alone, and refuses one that is a
// link or belongs to someone else, through HTTP against the components in a sandbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ApiHarness.h"
#include "support/ConsoleCapture.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ExportFolderTest : public ::testing::Test {
protected:
    std::string path(const std::string& device) { return api.parts().sandbox().path(device); }

    test::ConsoleCapture console;  // first, so that it outlives the server's worker threads
    test::ApiHarness api;
    httplib::Client client = api.client();
};

TEST_F(ExportFolderTest, TheFolderIsMadeAnewAndPrivateForEachExport) {
    api.parts().sandbox().writeFile("/tmp/diagnostics/data/csvs/planted.csv", "not ours\n");
    api.parts().sandbox().writeFile("/tmp/diagnostics/export.tar", "an old archive");
    fs::permissions(path("/tmp/diagnostics"), fs::perms(0777));
    auto answer = client.Get("/api/export");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/x-tar");
    // The packing script is only recorded here, so nothing of the planted files is left.
    EXPECT_TRUE(api.parts().runner().ran("sh res/scripts/export.sh"));
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(fs::exists(path("/tmp/diagnostics/data/csvs/planted.csv")));
    EXPECT_TRUE(fs::is_directory(path("/tmp/diagnostics/data/csvs")));
    EXPECT_EQ(fs::status(path("/tmp/diagnostics")).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(ExportFolderTest, AFolderThatIsALinkOrSomeoneElsesIsRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* error;
    };
    std::vector<Case> cases{
        {"a link to another folder",
         [&] {
             api.parts().sandbox().writeFile("/victim/keep.txt", "kept");
             fs::create_directory_symlink(path("/victim"), path("/tmp/diagnostics"));
         },
         "Could not prepare the diagnostics: /tmp/diagnostics is a symbolic link"},
    };
    // Only root can give a folder to another user; as anyone else the case cannot be laid out.
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder",
                         [&] {
                             api.parts().sandbox().writeFile("/tmp/diagnostics/theirs.txt", "x");
                             ASSERT_EQ(::chown(path("/tmp/diagnostics").c_str(), 65534, 65534), 0);
                         },
                         "Could not prepare the diagnostics: /tmp/diagnostics belongs to another "
                         "user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path("/tmp/diagnostics"));
        c.plant();
        api.parts().runner().clear();
        auto answer = client.Get("/api/export");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/json");
        EXPECT_EQ(json::parse(answer->body), json({{"error", c.error}}));
        EXPECT_FALSE(api.parts().runner().ran("export.sh"));
    }
    EXPECT_EQ(api.parts().sandbox().readFile("/victim/keep.txt"), "kept");
    if (::geteuid() == 0) {
        EXPECT_EQ(api.parts().sandbox().readFile("/tmp/diagnostics/theirs.txt"), "x");
    }
}

}  // namespace
}  // namespace vt
