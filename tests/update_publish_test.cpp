// cvn-publish: the configuration members it prints, releases built on the store alone, and
// what the store keeps as releases come.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/update/Manifest.h"
#include "net/Sha256.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/update_store.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

// CVN_BUILD_DIR comes from the build; the tool is run as a separate process.
std::string PublishTool() { return std::string(CVN_BUILD_DIR) + "/cvn-publish"; }

std::string Sha(const std::string& bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

// Paths relative to folder; folders themselves are left out, so only files are compared.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) names.insert(e.path().lexically_relative(folder).string());
  }
  return names;
}

TEST(UpdatePublish, PrintsTheConfigurationMembers) {
  test::TempDir dir("publish");
  test::WriteFiles(dir / "game", {{"cvn.exe", test::RandomBytes(70'000, 1)}, {"data/a.txt", "text"}});
  // The space in "1.0 beta" shows up as "_20" in every store name, as in game-1.0_20beta.7z.
  const test::ProcessResult r = test::RunProcess({PublishTool(), "release", dir / "game", dir / "store", "--version",
                                                  "1.0 beta", "--url", "https://cdn.example/vexa/", "--level", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json members = nlohmann::json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : members.items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so this list is in alphabetical order and has exactly
  // these six members.
  EXPECT_EQ(keys, (std::vector<std::string>{"gamePath", "manifest", "manifestSha256", "packageName", "packageSha256",
                                            "version"}));
  EXPECT_EQ(members["version"], "1.0 beta");
  EXPECT_EQ(members["packageName"], "game-1.0_20beta.7z");
  // The URLs join the base, which already ends in "/", with the store name.
  EXPECT_EQ(members["gamePath"], "https://cdn.example/vexa/game-1.0_20beta.7z");
  EXPECT_EQ(members["manifest"], "https://cdn.example/vexa/release-1.0_20beta.manifest");
  EXPECT_EQ(members["packageSha256"], Sha(test::ReadFile(dir / "store/game-1.0_20beta.7z")));
  const std::string manifest = test::ReadFile(dir / "store/release-1.0_20beta.manifest");
  EXPECT_EQ(members["manifestSha256"], Sha(manifest));
  // The printed digest is the one that lets the stored manifest be read back.
  EXPECT_TRUE(update::ReadStoredManifest(manifest, members["manifestSha256"].get<std::string>()).manifest);
  // The package is the 7z package the launcher installs today.
  test::TempDir out("unpacked");
  test::SevenZip({"x", "-o" + out.path(), dir / "store/game-1.0_20beta.7z"}, dir.path());
  // The package unpacks to the two files of the game folder.
  EXPECT_EQ(test::FilesIn(out.path()).size(), 2u);

  // The same release again, a wrong call, the help.
  EXPECT_EQ(test::RunProcess({PublishTool(), "release", dir / "game", dir / "store", "--version", "1.0 beta", "--url",
                              "https://cdn.example/vexa/"})
                .exitCode,
            1);
  EXPECT_EQ(test::RunProcess({PublishTool(), "release", dir / "game"}).exitCode, 2);
  const test::ProcessResult help = test::RunProcess({PublishTool(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("cvn-publish release FOLDER STORE --version V --url BASE_URL"), std::string::npos);
}

// Five releases, keeping three, patching from two: each release's new pieces in one pack, its
// patches from the two before it; what no kept release names is gone, and every kept manifest
// still finds all it names.
TEST(UpdatePublish, TheStoreKeepsWhatItsNewestReleasesName) {
  test::UpdateStore store;
  test::Files files = {{"cvn.exe", test::RandomBytes(20'000, 1)}, {"data/a.pak", test::RandomBytes(30'000, 2)}};
  for (int v = 1; v <= 5; ++v) {
    // Each release inserts 100 new bytes at 1000 × v into data/a.pak and adds a file of its own.
    files["data/a.pak"].insert(1000 * v, test::RandomBytes(100, 10 + v));
    files["data/v" + std::to_string(v)] = "new in " + std::to_string(v);
    const publish::Result& r = store.Publish(std::to_string(v), files, 2, 3);
    // Release 1 has no patches and release 2 has one; from release 3 on, each has two.
    EXPECT_EQ(r.manifest.patches.size(), static_cast<std::size_t>(std::min(v - 1, 2)));
  }
  // What should remain is store.json plus all that releases 3 to 5 name.
  std::set<std::string> named = {"store.json"};
  for (const char* v : {"3", "4", "5"}) {
    const publish::Result& r = store.release(v);
    named.insert({r.manifestName, r.manifest.package.name});
    named.insert(r.manifest.packs.begin(), r.manifest.packs.end());
    for (const auto& s : r.manifest.patches) named.insert(s.name);
  }
  // Equality also proves that releases 1 and 2 left nothing behind that no kept release names.
  EXPECT_EQ(FilesBelow(store.path()), named);
  const nlohmann::json index = nlohmann::json::parse(test::ReadFile(store.path() + "/store.json"));
  ASSERT_EQ(index["releases"].size(), 3u);
  // The index lists the kept releases oldest first.
  EXPECT_EQ(index["releases"][0]["version"], "3");
}

}  // namespace
}  // namespace cvn
