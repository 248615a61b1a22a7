// Firmware upgrade from the card: the CRC of the set, its companions, and
// whole upgrades on a simulated board whose flash tools write partition
// files under the root.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bytes_be.h"
#include "clock.h"
#include "crc32.h"
#include "main_app.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "spine_test_root.h"
#include "upgrade.h"

namespace fs = std::filesystem;

namespace {

// Bit-at-a-time form of the same CRC, as a reference for the table form.
uint32_t reference_crc(const std::string& data) {
  // Starts from all ones and inverts at the end. Bits are taken lowest first, so the register
  // shifts right and the polynomial is in its reflected form.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ UPGRADE_CRC_POLYNOMIAL : crc >> 1;
  }
  return ~crc;
}

// Rebuilds the table on each call, so it does not depend on an earlier test. The seed is 0
// although the reference starts from all ones: calcCRC does both inversions itself, which is what
// lets one result seed the next call.
uint32_t crc_of(const std::string& data) {
  makeCRCtable(UPGRADE_CRC_POLYNOMIAL);
  return calcCRC(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
}

TEST(UpgradeCrc, TableFormChainsAndMatchesTheBitwiseForm) {
  const std::string text = "123456789";
  EXPECT_EQ(crc_of(text), reference_crc(text));
  // 0xCBF43926 is the well-known CRC-32 of these nine digits. A different result confirms that the
  // polynomial is not the standard one.
  EXPECT_NE(crc_of(text), 0xCBF43926u);  // not the usual CRC-32
  makeCRCtable(UPGRADE_CRC_POLYNOMIAL);
  // Splits the text into 4 and 5 bytes and passes the first result on as the seed of the second
  // call.
  const uint32_t head = calcCRC(reinterpret_cast<const uint8_t*>(text.data()), 4, 0);
  EXPECT_EQ(calcCRC(reinterpret_cast<const uint8_t*>(text.data()) + 4, 5, head), crc_of(text));
}

TEST(UpgradeCrc, FileCrcOverSeveralBlocks) {
  // Three full blocks and a rest of 17 bytes, so the loop over the file has to handle a short last
  // read.
  std::string data(3 * CRC_FILE_BLOCK + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + i / 7);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  fwrite(data.data(), 1, data.size(), file);
  // Goes back to the start, and C also requires a repositioning call between writing and reading
  // on the same stream.
  rewind(file);
  makeCRCtable(UPGRADE_CRC_POLYNOMIAL);
  EXPECT_EQ(getFileCRC(file), reference_crc(data));
  fclose(file);
}

// The companion's name swaps the extension for .sue, or adds it where there is none. The language
// follows from a number that LanguageZeroBoardRemovesTheSetWithoutFlashing supplies as the size of
// the start sound. Sizes not in the list give -1.
TEST(UpgradeSet, CompanionNamesAndLanguageCodes) {
  EXPECT_EQ(upgrade_companion_name("romfs.img"), "romfs.sue");
  EXPECT_EQ(upgrade_companion_name("uImage"), "uImage.sue");
  EXPECT_EQ(upgrade_companion_name("uImage_tempPatch_20100921_vQeL"), "uImage_tempPatch_20100921_vQeL.sue");
  EXPECT_EQ(upgrade_companion_name("system_reboot.wav"), "system_reboot.sue");
  EXPECT_EQ(upgrade_language_code(24910), 0);
  EXPECT_EQ(upgrade_language_code(18688), 1);
  EXPECT_EQ(upgrade_language_code(47254), 2);
  EXPECT_EQ(upgrade_language_code(16044), -1);
  EXPECT_EQ(upgrade_language_code(-1), -1);
}

// Builds a complete, valid upgrade set on a simulated card before each test. A test then damages
// or changes one thing, calls run_upgrade and judges by its result, the logged commands, the
// partition files and whether the set is still there.
class Upgrade : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/root");
    ASSERT_TRUE(sim_lay_out_flash_tools(root_.path()));
    // This script stands in the root directory of the board, the one from set_kernel_build on the
    // card. Each writes its answer to a file when it is run.
    root_.write("root/kernel_info", "#!/bin/sh\necho 1.33 > '" + root_.config("kernel_version") + "'\n");
    set_kernel_build("V1140");
    fs::create_directories(dir());
    for (int i = 0; i < kUpgradeSetSize; ++i) {
      std::string content;
      if (std::string(kUpgradeSetFiles[i]).find(".wav") != std::string::npos) {
        // Prompts have to be real sound files, as the upgrade may play them. Their bytes are read
        // back because the CRC must cover what is actually on the card.
        ASSERT_TRUE(write_tone_wav(dir() + "/" + kUpgradeSetFiles[i], 50));
        content = root_.read(set_relative(kUpgradeSetFiles[i]));
      } else {
        // Every image has its own name, length and fill letter: the one at index 2 ends in 42,000
        // times "c". A partition file therefore shows which image was written to it.
        content = std::string(kUpgradeSetFiles[i]) + " image " + std::string(40000 + 1000 * i, char('a' + i));
        root_.write(set_relative(kUpgradeSetFiles[i]), content);
      }
      uint8_t stored[4];
      SetUINT32(stored, crc_of(content));
      // The companion holds the CRC as four raw bytes, not as text. The explicit length keeps any
      // zero byte among them.
      root_.write(set_relative(upgrade_companion_name(kUpgradeSetFiles[i])),
                  std::string(reinterpret_cast<char*>(stored), 4));
    }
    closeapp_flag = 0;
    clock_use_scaled(clock_params_starting_now(1000, int64_t(1'781'179'200) * 1000));
  }
  void TearDown() override { closeapp_flag = 0; }

  // The card's script that names the running kernel's build.
  void set_kernel_build(const std::string& text) {
    // printf writes the build without a line break, while the echo in the other script adds one.
    root_.write("mnt/mmc/Quorvane/Config/kernel_info2",
                "#!/bin/sh\nprintf '" + text + "' > '" + root_.config("kernel_version2") + "'\n");
  }
  std::string dir() const { return root_.path() + "/mnt/mmc/Quorvane/System/upgrade2"; }
  static std::string set_relative(const std::string& name) { return "mnt/mmc/Quorvane/System/upgrade2/" + name; }
  std::string image(const std::string& name) const { return root_.read(set_relative(name)); }
  // The commands that ran, without their times, one per line.
  std::string commands() const {
    std::string all = root_.read("sim/commands.log"), out;
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      // The length counts from the space itself, so the piece that starts one character later ends
      // with the line break. "12 /bin/sh x" becomes "/bin/sh x" and its break. This relies on
      // every log line ending in one.
      out += all.substr(all.find(' ', at) + 1, end - all.find(' ', at));
      at = end + 1;
    }
    const std::string& root = root_.path();
    // Removes the temporary root from all paths, so that the expected commands can be written as
    // on the real board.
    for (size_t at; (at = out.find(root)) != std::string::npos;) out.erase(at, root.size());
    return out;
  }

  TestRoot root_;
};

TEST_F(Upgrade, NoSetMeansNothingToDoAndNothingRuns) {
  fs::remove_all(dir());
  // 1 stands apart from both success, 0, and failure, -1.
  EXPECT_EQ(run_upgrade(), 1);
  EXPECT_EQ(commands(), "");
}

TEST_F(Upgrade, GoodSetFlashesKernelThenRomfsAndIsRemoved) {
  const std::string kernel = image("uImage");
  const std::string romfs = image("romfs.img");
  // Old content in the partition shows that the flash replaces it and does not add to it.
  root_.write("dev/mtd/mtd3", "old kernel");
  EXPECT_EQ(run_upgrade(), 0);
  // The order matters: both version scripts run before any flash tool, each partition is erased
  // before it is written, and the kernel is finished before the romfs is touched.
  EXPECT_EQ(commands(),
            "/bin/sh /mnt/mmc/Quorvane/Config/kernel_info2\n"
            "/bin/sh /root/kernel_info\n"
            "/usr/sbin/flash_eraseall /dev/mtd/mtd3\n"
            "/usr/sbin/nandwrite -p /dev/mtd/mtd3 /mnt/mmc/Quorvane/System/upgrade2/uImage\n"
            "/usr/sbin/flash_eraseall /dev/mtd/mtd5\n"
            "/usr/sbin/nandwrite -p /dev/mtd/mtd5 /mnt/mmc/Quorvane/System/upgrade2/romfs.img\n");
  EXPECT_EQ(root_.read("dev/mtd/mtd3"), kernel);
  EXPECT_EQ(root_.read("dev/mtd/mtd5"), romfs);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_NE(root_.day_logs().find("[Firmware Upgrade] : upgrade complete"), std::string::npos);
}

TEST_F(Upgrade, BadSetKeepsEverythingAndRunsNothingFromTheCard) {
  struct Case {
    const char* what;
    std::string file;
    std::string content;
  } cases[] = {
      {"changed kernel", "uImage", "uImage image tampered"},
      {"short companion", "system_reboot.sue", "abc"},
      {"missing prompt", "system_upgrade_mute.wav", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lays out a complete set again, so each case has only its own damage and not that of the case
    // before.
    SetUp();
    // Empty content stands for a missing file, not for one of zero length.
    if (c.content.empty()) {
      fs::remove(dir() + "/" + c.file);
    } else {
      root_.write(set_relative(c.file), c.content);
    }
    fs::remove(root_.path() + "/sim/commands.log");
    EXPECT_EQ(run_upgrade(), -1);
    // The kernel_info2 script lies on the card too, so an empty list shows that the set is checked
    // before anything from the card is run.
    EXPECT_EQ(commands(), "");
    EXPECT_TRUE(fs::exists(dir() + "/romfs.img"));
    EXPECT_FALSE(fs::exists(root_.path() + "/dev/mtd/mtd3"));
  }
}

TEST_F(Upgrade, FailingFlashToolIsNoSuccess) {
  for (const char* tool : {"fail_flash_eraseall", "fail_nandwrite"}) {
    SCOPED_TRACE(tool);
    // The mere presence of this file makes the simulated tool fail.
    root_.write(std::string("sim/") + tool, "");
    EXPECT_EQ(run_upgrade(), -1);
    // The set and its companions have to survive a failure, so that the upgrade can be tried
    // again.
    EXPECT_TRUE(fs::exists(dir() + "/uImage"));
    EXPECT_TRUE(fs::exists(dir() + "/uImage.sue"));
    EXPECT_EQ(root_.day_logs().find("upgrade complete"), std::string::npos);
    EXPECT_EQ(commands().find("mtd5"), std::string::npos);  // nothing after the failed kernel step
    // Without this the erase would fail in the second round as well, and the failing write would
    // never be reached.
    fs::remove(root_.path() + std::string("/sim/") + tool);
  }
}

TEST_F(Upgrade, OldKernelGetsTheTemporaryKernelAndKeepsTheSet) {
  // V1100 counts as too old for the set, unlike the V1140 from SetUp. Only the temporary kernel is
  // written, and the result is -1 although the flash worked, because the upgrade itself is still
  // to be done and needs the set.
  set_kernel_build("V1100");
  EXPECT_EQ(run_upgrade(), -1);
  EXPECT_EQ(root_.read("dev/mtd/mtd3"), image("uImage_tempPatch_20100921_vQeL"));
  EXPECT_FALSE(fs::exists(root_.path() + "/dev/mtd/mtd5"));
  EXPECT_TRUE(fs::exists(dir() + "/uImage"));
}

TEST_F(Upgrade, OnTheTemporaryKernelThePromptComesFromTheCard) {
  // V1139 is recognised as the temporary kernel, so the upgrade runs to its end this time. Only
  // the source of the prompt differs.
  set_kernel_build("V1139");
  EXPECT_EQ(run_upgrade(), 0);
  const std::string played = root_.read("sim/prompt_playback.log");
  EXPECT_NE(played.find("upgrade2/system_upgrade_mute.wav"), std::string::npos) << played;
  EXPECT_EQ(played.find("/root/system_upgrade.wav"), std::string::npos) << played;
}

TEST_F(Upgrade, LanguageZeroBoardRemovesTheSetWithoutFlashing) {
  // 24,910 bytes is the size that upgrade_language_code maps to 0. The upgrade then returns 0 and
  // removes the set, but runs no flash tool and logs no completion, so a result of 0 alone does
  // not prove that new firmware was written.
  root_.write("root/quorvane_start.wav", std::string(24910, '\x80'));
  EXPECT_EQ(run_upgrade(), 0);
  EXPECT_EQ(commands().find("/usr/sbin"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(root_.day_logs().find("upgrade complete"), std::string::npos);
}

}  // namespace
