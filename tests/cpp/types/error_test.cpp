/*
 * Pins down the texts Error produces and how an error is classified, wrapped in context and passed
 * up through functions returning Result. A table compares display() with fixed strings; the later
 * tests follow one error from creation through added context to its final report. The tests share
 * no state and compare texts whole, so any rewording in Error has to be matched here.
 */
#include <gtest/gtest.h>

#include "openpgp/types/error.h"
#include "openpgp/types/openpgp_error.h"

namespace pypelvane {
namespace {

using std::chrono::seconds;

// Holds the Error itself, so display() runs in the loop and not while the table is built.
struct DisplayCase {
  Error error;
  std::string expected;
};

// Two edge cases in the table: invalid_key escapes quotes and backslashes inside its quoted text,
// and policy_violation given the epoch prints no "since" part, just as when no time is passed.
TEST(Error, DisplayTexts) {
  // 1675209600 is 19389 whole days of 86400 seconds after the epoch, so the texts show midnight.
  const SystemTime feb2023 = SystemTime{} + seconds(1675209600);
  const DisplayCase cases[] = {
      {Error::invalid_argument("x"), "Invalid argument: x"},
      {Error::packet_too_large(types::Tag::Signature, 70000, 65536),
       "Signature Packet Packet (70000 bytes) exceeds limit of 65536 bytes"},
      {Error::unsupported_packet_type(types::Tag::from_octet(15)), "Unsupported packet type.  Tag: Unknown Packet 15"},
      {Error::unsupported_hash_algorithm(types::HashAlgorithm::from_octet(4)),
       "Unsupported hash algorithm: Unknown hash algorithm 4"},
      {Error::unsupported_public_key_algorithm(types::PublicKeyAlgorithm::ElGamalEncrypt),
       "Unsupported public key algorithm: ElGamal"},
      {Error::unsupported_elliptic_curve(types::Curve(types::Curve::Kind::BrainpoolP256)),
       "Unsupported elliptic curve: brainpoolP256r1"},
      {Error::unsupported_symmetric_algorithm(types::SymmetricAlgorithm::IDEA), "Unsupported symmetric algorithm: IDEA"},
      {Error::unsupported_aead_algorithm(types::AEADAlgorithm::from_octet(9)),
       "Unsupported AEAD algorithm: Unknown AEAD algo 9"},
      {Error::unsupported_compression_algorithm(types::CompressionAlgorithm::BZip2),
       "Unsupported Compression algorithm: BZip2"},
      {Error::unsupported_signature_type(types::SignatureType::from_octet(0x17)),
       "Unsupported signature type: Unknown signature type 0x17"},
      {Error::invalid_password(), "Invalid password"},
      {Error::manipulated_message(), "Message has been manipulated"},
      {Error::malformed_message("x"), "Malformed Message: x"},
      {Error::unsupported_cert("x"), "Unsupported Cert: x"},
      {Error::index_out_of_range(), "Index out of range"},
      {Error::expired(feb2023), "Expired on 2023-02-01T00:00:00Z"},
      {Error::not_yet_live(feb2023), "Not live until 2023-02-01T00:00:00Z"},
      {Error::no_binding_signature(feb2023), "No binding signature at time 2023-02-01T00:00:00Z"},
      {Error::invalid_key("abc"), "Invalid key: \"abc\""},
      {Error::invalid_key("a\"b\\c"), "Invalid key: \"a\\\"b\\\\c\""},
      {Error::no_acceptable_hash(), "No acceptable hash"},
      {Error::policy_violation("SHA1"), "SHA1 is not considered secure"},
      {Error::policy_violation("SHA1", SystemTime{}), "SHA1 is not considered secure"},
      {Error::policy_violation("SHA1", feb2023), "SHA1 is not considered secure since 2023-02-01T00:00:00Z"},
      {Error::short_key_id("x"), "Short key IDs are insecure, and not supported: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.expected);
  }
}

TEST(Error, KindsAndIo) {
  auto e = Error::malformed_packet("bad");
  EXPECT_TRUE(e.is(ErrorKind::MalformedPacket));
  EXPECT_EQ(e.openpgp()->detail(), "bad");

  // End of file is an I/O error, so it carries no ErrorKind and is recognised through is_io().
  auto eof = Error::unexpected_eof();
  EXPECT_FALSE(eof.kind().has_value());
  EXPECT_TRUE(eof.is_io(IoErrorKind::UnexpectedEof));

  auto os = Error(IoError::from_errno(ENOENT));
  EXPECT_TRUE(os.is_io(IoErrorKind::NotFound));
  EXPECT_EQ(os.display(), "No such file or directory (os error 2)");
}

TEST(Error, ContextChainAndReport) {
  auto e = Error::malformed_packet("inner");
  EXPECT_EQ(e.report(), "Malformed packet: inner");

  auto one = Error(IoError::from_errno(ENOENT)).context("Failed to open input file");
  EXPECT_TRUE(one.is_io(IoErrorKind::NotFound));  // the kind survives added context
  EXPECT_EQ(one.display(), "Failed to open input file");
  // A single cause is indented without a number; the two causes in the next case are numbered from
  // 0.
  EXPECT_EQ(one.report(), "Failed to open input file\n\nCaused by:\n    No such file or directory (os error 2)");

  auto two = Error::bad_signature("x").context("middle").context("outer");
  EXPECT_EQ(two.chain(), (std::vector<std::string>{"outer", "middle", "Bad signature: x"}));
  EXPECT_EQ(two.report(), "outer\n\nCaused by:\n    0: middle\n    1: Bad signature: x");
  EXPECT_TRUE(two.is(ErrorKind::BadSignature));

  Error copy = two;
  // context() changes the object it is called on. If copies shared their chain, two would grow to
  // 4 entries as well.
  copy.context("more");
  EXPECT_EQ(two.chain().size(), 3u);
  EXPECT_EQ(copy.chain().size(), 4u);
}

TEST(Error, PropagationHelpers) {
  auto fails = []() -> Result<int> { return std::unexpected(Error::index_out_of_range()); };
  auto user = [&]() -> Result<int> {
    // On failure the macro returns the error from the lambda, so v + 1 is not reached.
    PV_TRY_ASSIGN(int v, fails());
    return v + 1;
  };
  auto r = with_context(user(), "while testing");
  // error() may only be read from a failed Result, so a success has to end the test here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "while testing\n\nCaused by:\n    Index out of range");
}

}  // namespace
}  // namespace pypelvane
