// Known answers for the platform digests (OpenSSL here, BCrypt on Windows): the standard suites
// and the request-signing vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/crypto.h"

namespace platform = agent::platform;

namespace {

// Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. A lone last digit is
// dropped, since the loop needs i + 1 inside the text, and an empty text gives an empty string. A
// pair that does not start with a hex digit makes std::stoi throw, which fails the test.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The input is a std::string, not a C string, so that a case can hold a NUL byte and carry its own
// length. The expected digest is in lower case, as the comparison with toHex() is exact.
struct DigestCase {
  std::string input;
  const char* hex;
};

TEST(Crypto, Md5KnownAnswers) {  // RFC 1321, appendix A.5
  for (const auto& c : {
           DigestCase{"", "d41d8cd98f00b204e9800998ecf8427e"},
           DigestCase{"a", "0cc175b9c0f1b6a831c399e269772661"},
           DigestCase{"abc", "900150983cd24fb0d6963f7d28e17f72"},
           DigestCase{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           DigestCase{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           DigestCase{
               "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
               "57edf4a22be3c955ac49da2e2107b67a"},
       }) {
    EXPECT_EQ(platform::toHex(platform::md5(c.input)), c.hex) << c.input;
  }
}

TEST(Crypto, Sha256KnownAnswers) {  // FIPS 180-2 examples
  for (const auto& c : {
           DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           DigestCase{std::string(1000000, 'a'),
                      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
           DigestCase{std::string("a\0b", 3),  // bytes after a NUL count
                      "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
       }) {
    // Only the first 40 bytes go into the failure message, or the case of a million letters would
    // flood the output.
    EXPECT_EQ(platform::toHex(platform::sha256(c.input)), c.hex) << c.input.substr(0, 40);
  }
}

TEST(Crypto, HmacSha256KnownAnswers) {  // RFC 4231 test cases 1, 2, 4, 6, 7
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  // The bytes 0x01 to 0x19 in order, 25 in all.
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  for (const auto& c : {
           Case{std::string(20, '\x0b'), "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           Case{"Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           Case{key4, std::string(50, '\xcd'),
                "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
           // keys longer than the block are hashed first
           Case{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           Case{std::string(131, '\xaa'),
                "This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm.",
                "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
       }) {
    EXPECT_EQ(platform::toHex(platform::hmacSha256(c.key, c.data)), c.hex) << c.data;
  }
  // An empty key and empty data are valid input and still have a fixed digest, because HMAC pads a
  // short key with zeros to a full block.
  EXPECT_EQ(platform::toHex(platform::hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, Md5StreamMatchesTheOneShotDigestWhereverTheInputIsCut) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  const auto whole = platform::md5(text);
  // Both ends are included: a cut at 0 makes the first update empty and a cut at 56, the text's
  // length, makes the second one empty, and neither may change the digest. At 56 bytes the MD5
  // padding no longer fits in the same 64-byte block, so finish() has to process a second one.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    platform::Md5Stream s;
    s.update(std::string_view(text).substr(0, cut));
    s.update(std::string_view(text).substr(cut));
    EXPECT_EQ(s.finish(), whole) << "cut at " << cut;
  }

  // Several megabytes in uneven pieces, and the stream is usable again after finish().
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The bytes vary (0, 16, 32, 49, ...) so that a piece lost or taken out of order would show in
  // the digest, which a run of equal bytes could hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  platform::Md5Stream s;
  // Pieces of 1, 4, 13, 40, ... bytes start at 0, 1, 5, 18, ..., so they rarely line up with the
  // 64-byte blocks. The offset must advance before the step grows, or bytes would be skipped.
  // substr() shortens the last piece to what is left.
  for (std::size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 + 1)
    s.update(std::string_view(big).substr(at, step));
  EXPECT_EQ(s.finish(), platform::md5(big));
  // The known digest of "abc" comes out only if finish() left nothing of the large input behind.
  s.update("abc");
  EXPECT_EQ(platform::toHex(s.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

// The request-signing chain built from the platform digests alone, against vectors computed by an
// independent implementation.
TEST(Crypto, SigningVectors) {
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/signing-vectors.json", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str());
  const std::string day = doc["x_sdk_date"].get<std::string>().substr(0, 8);
  // With no vectors the loop below would check nothing and the test would pass.
  ASSERT_FALSE(doc["vectors"].empty());
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const std::string body = unhex(v["body_hex"].get<std::string>());
    EXPECT_EQ(platform::toHex(platform::sha256(body)), v["payload_sha256"]);

    const std::string toSign = v["string_to_sign"];
    const std::string canonical = v["canonical_request"];
    // The last line of the string to sign is the hex digest of the canonical request.
    EXPECT_EQ(platform::toHex(platform::sha256(canonical)), toSign.substr(toSign.rfind('\n') + 1));

    // The signing key is derived in a chain: "SDK" plus the secret keys the HMAC of the day, and
    // each result keys the next, over region, service and "sdk_request". The order matters, as
    // another one gives another key.
    std::string key = "SDK" + doc["secret_key"].get<std::string>();
    for (const std::string& part : {day, doc["region"].get<std::string>(),
                                    v["service"].get<std::string>(), std::string("sdk_request")}) {
      const auto mac = platform::hmacSha256(key, part);
      // The raw digest bytes become the next key, not their hex form. The length is passed because
      // a digest may contain zero bytes.
      key.assign(reinterpret_cast<const char*>(mac.data()), mac.size());
    }
    EXPECT_EQ(platform::toHex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
              v["signing_key_hex"]);
    EXPECT_EQ(platform::toHex(platform::hmacSha256(key, toSign)), v["signature"]);
  }
}

}  // namespace
