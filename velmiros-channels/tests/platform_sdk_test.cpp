// The LINE signature, the WeCom payload crypto and signature and the Feishu callback
// decryption checked against the platforms' own npm SDKs (installed by scripts/setup), each
// way round where the SDK offers both directions.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/channels/feishu/feishu_adapter.hpp"
#include "velmiros/channels/line/line_adapter.hpp"
#include "velmiros/channels/types/platform_crypto.hpp"
#include "velmiros/channels/wecom/wecom_adapter.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Compares this code's signing and encryption with the platforms' SDKs through one run of a
// Node.js script. The test writes our results and the keys to a JSON file, the script prints its
// verdicts and its own results as JSON, and the test reads them back. LINE is checked through our
// signature, WeCom in both directions, and Feishu by sealing a payload here that both the SDK and
// our decryption must open.
constexpr const char* kAesKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";

// Seals a text as base64 of the IV followed by AES-256-CBC data, with the SHA-256 of the key as
// the cipher key. The padding is 1 to 16 bytes, each holding the pad length: the 43-byte event
// below gets five bytes of value 5 and becomes 48, while a multiple of 16 gets a full extra block.
std::string feishu_sealed(const std::string& plain_text, std::string_view key) {
  const std::string iv = base::random_bytes(16);
  std::string plain = plain_text;
  const std::size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(pad));
  return base::base64_encode(iv + aes_256_cbc_encrypt(sha256_bytes(key), iv, plain).value());
}

TEST(PlatformSdkTest, SignaturesAndPayloadCryptoAgreeWithThePlatformsSdks) {
  const auto script = test_support::test_data_dir() / "platform-sdks" / "oracle.js";
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / "@wecom" / "crypto")) {
    GTEST_SKIP() << "the platforms' npm SDKs are not installed (scripts/setup installs them)";
  }
  test_support::TestDir dir;
  const std::string body = R"({"events":[{"type":"message"}]})";
  const std::string event = R"({"schema":"2.0","header":{"event_id":"e1"}})";
  const std::string ours = encrypt_wecom_payload(kAesKey, "<xml><A>ours</A></xml>", "corp1");
  // The forged LINE case is not in this input; the script reports on it in line_forged.
  const json input = {
      {"line",
       {{"secret", "line-secret"},
        {"body", body},
        {"signature", base::base64_encode(hmac_sha256("line-secret", body))}}},
      {"wecom",
       {{"key", kAesKey},
        {"message", "from the SDK"},
        {"receiver", "corp1"},
        {"ours", ours},
        {"token", "tok"},
        {"timestamp", "1700000000"},
        {"nonce", "n1"}}},
      {"feishu", {{"key", "enc-key"}, {"ours", feishu_sealed(event, "enc-key")}}},
  };
  const auto input_file = dir.path() / "input.json";
  std::ofstream(input_file) << input.dump();
  const auto output_file = dir.path() / "output.json";
  // The script's output goes to a file, which is parsed on success and shown as the failure text
  // on a bad exit.
  pid_t pid = test_support::spawn(
      {test_support::test_path("node").string(), script.string(), input_file.string()}, {},
      output_file.string());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(test_support::wait_exit(pid, 60s), 0) << test_support::file_text(output_file);
  const json output = json::parse(test_support::file_text(output_file));

  EXPECT_EQ(output["line_valid"], true);
  EXPECT_EQ(output["line_forged"], false);
  EXPECT_EQ(output["wecom_ours"], "<xml><A>ours</A></xml>");
  // The other direction: the SDK encrypted and signed this text, and our code must verify and open
  // it.
  const std::string theirs = output["wecom_theirs"].get<std::string>();
  EXPECT_EQ(decrypt_wecom_payload(kAesKey, theirs).value(), "from the SDK");
  EXPECT_TRUE(verify_wecom_signature("tok", "1700000000", "n1", theirs,
                                     output["wecom_signature"].get<std::string>()));
  EXPECT_EQ(output["feishu_ours"], event);
  // Decryption yields parsed JSON, so both sides are dumped again and compared without regard to
  // spacing.
  EXPECT_EQ(decrypt_callback_payload(input["feishu"]["ours"].get<std::string>(), "enc-key")
                .value()
                .dump(),
            json::parse(event).dump());
}

}  // namespace
}  // namespace velmiros::channels
