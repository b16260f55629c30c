// The message grammar (RFC 9580 §10.3): an incremental recognizer of the packet sequence.
#include "openpgp/parse/parser.h"

#include "openpgp/types/fmt.h"

namespace pypelvane::parse {

namespace {

// Parser frames of the message recognizer: what the innermost open rule waits for.
enum Frame : std::uint8_t {
  kMessage,        // the start of a Message
  kEsks,           // more ESKs or the encrypted data
  kOpsSig,         // the SIG closing "OPS Message SIG" (after its Message)
  kPop,            // the POP closing a container (after its Message)
  // Lies under a kMessage frame and is replaced by one of the next two frames when that Message
  // ends, so no token meets it on top of the stack.
  kSeip1Content,   // the Message inside SEIPv1 data
  kSeip1Mdc,       // the MDC after the Message of SEIPv1 data
  kSeip1Opaque,    // MDC or POP after opaque SEIPv1 content
};

const char* token_name(Token t) {
  switch (t) {
    case Token::Literal: return "LITERAL";
    case Token::CompressedData: return "COMPRESSED_DATA";
    case Token::SKESK: return "SKESK";
    case Token::PKESK: return "PKESK";
    case Token::SEIPv1: return "SEIPv1";
    case Token::SEIPv2: return "SEIPv2";
    case Token::MDC: return "MDC";
    case Token::AED: return "AED";
    case Token::OPS: return "OPS";
    case Token::SIG: return "SIG";
    case Token::Pop: return "POP";
    case Token::OpaqueContent: return "OPAQUE_CONTENT";
  }
  return "?";
}

// Used for error texts only; keep each list in step with the tokens push_token accepts in that
// frame.
const char* expected_tokens(std::uint8_t frame) {
  switch (frame) {
    case kMessage:
    case kSeip1Content:
      return "LITERAL, COMPRESSED_DATA, SKESK, PKESK, SEIPv1, SEIPv2, AED, OPS, SIG, OPAQUE_CONTENT";
    case kEsks: return "SKESK, PKESK, SEIPv1, SEIPv2, AED";
    case kOpsSig: return "SIG";
    case kPop: return "POP";
    case kSeip1Mdc: return "MDC";
    case kSeip1Opaque: return "MDC, POP";
    default: return "";
  }
}

std::string path_text(const std::vector<std::size_t>& path) {
  std::string s = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      s += ", ";
    }
    s += fmt::dec(static_cast<std::uint64_t>(path[i]));
  }
  return s + "]";
}

}  // namespace

// The whole input is one Message, so an empty stack later means that it is complete.
MessageValidator::MessageValidator() { stack_.push_back(kMessage); }

// An error recorded earlier is kept, since what follows it is usually a consequence.
void MessageValidator::fail(std::string what) {
  if (!error_) {
    error_ = Error(ForeignError{std::move(what), nullptr, nullptr});
  }
}

void MessageValidator::push_token(Token t) {
  if (error_) {
    return;
  }
  // Counted before any check, so an error names the position of the offending token. Pop tokens
  // count too, so positions can run ahead of the packet count.
  ++position_;
  if (stack_.empty()) {
    fail(std::string("Extra token ") + token_name(t) + " at position " + fmt::dec(static_cast<std::uint64_t>(position_)));
    return;
  }
  // Also called when a container or a signed message closes, as each is itself a Message. For
  // SEIPv1{COMPRESSED{LITERAL}, MDC}, the literal leaves kSeip1Content, kPop; the Pop then removes
  // kPop and turns kSeip1Content into kSeip1Mdc.
  auto complete_message = [&](bool opaque) {
    // A Message ended: the rule waiting for it moves on.
    stack_.pop_back();
    if (!stack_.empty() && stack_.back() == kSeip1Content) {
      // Opaque content may have hidden the MDC, so there either an MDC or the end of the container
      // is accepted; after a parsed Message the MDC is required.
      stack_.back() = opaque ? kSeip1Opaque : kSeip1Mdc;
    }
  };
  // The frame of the current Message becomes the one that closes it, with the inner Message on
  // top. OPS LITERAL SIG goes from kMessage to kOpsSig, kMessage, then kOpsSig, then empty.
  auto start_container = [&](std::uint8_t after) {
    stack_.back() = after;
    stack_.push_back(kMessage);
  };
  const std::uint8_t frame = stack_.back();
  switch (frame) {
    case kMessage:
    case kEsks:
      switch (t) {
        case Token::Literal:
          if (frame == kMessage) {
            complete_message(false);
            return;
          }
          break;
        case Token::OpaqueContent:
          if (frame == kMessage) {
            complete_message(true);
            return;
          }
          break;
        case Token::CompressedData:
          if (frame == kMessage) {
            start_container(kPop);
            return;
          }
          break;
        case Token::SIG:
          if (frame == kMessage) {
            return;  // SignedMessage -> SIG Message: a Message still follows
          }
          break;
        case Token::OPS:
          if (frame == kMessage) {
            start_container(kOpsSig);
            return;
          }
          break;
        case Token::PKESK:
        // Replacing the frame commits the Message to encrypted data: a literal or a signature
        // straight after an ESK is now an error.
        case Token::SKESK: stack_.back() = kEsks; return;
        case Token::SEIPv1: start_container(kSeip1Content); return;
        case Token::SEIPv2:
        case Token::AED: start_container(kPop); return;
        default: break;
      }
      break;
    case kOpsSig:
      if (t == Token::SIG) {
        complete_message(false);
        return;
      }
      break;
    case kPop:
      if (t == Token::Pop) {
        complete_message(false);
        return;
      }
      break;
    case kSeip1Mdc:
    case kSeip1Opaque:
      if (t == Token::MDC) {
        // Nothing may follow the MDC inside its container, so only the Pop is left to wait for.
        stack_.back() = kPop;
        return;
      }
      if (t == Token::Pop && frame == kSeip1Opaque) {
        complete_message(false);
        return;
      }
      break;
    default: break;
  }
  fail(std::string("Unrecognized token ") + token_name(t) + " at position " +
       fmt::dec(static_cast<std::uint64_t>(position_)) + ", expected one of: " + expected_tokens(frame));
}

// The path must not be empty, as the packet's depth is its size minus one: [0, 1] is at depth 1.
void MessageValidator::push(types::Tag tag, std::optional<std::uint8_t> seip_version, const std::vector<std::size_t>& path) {
  if (error_) {
    return;
  }
  // Containers that ended before this packet are closed first, even if the packet itself is then
  // ignored, as a marker is.
  pop_to(path.size() - 1);
  using K = types::Tag::Kind;
  switch (tag.kind()) {
    case K::Literal: push_token(Token::Literal); return;
    case K::CompressedData: push_token(Token::CompressedData); return;
    case K::SKESK: push_token(Token::SKESK); return;
    case K::PKESK: push_token(Token::PKESK); return;
    case K::MDC: push_token(Token::MDC); return;
    case K::AED: push_token(Token::AED); return;
    case K::OnePassSig: push_token(Token::OPS); return;
    case K::Signature: push_token(Token::SIG); return;
    case K::SEIP:
      // A missing version matches neither comparison and ends in the error below, like an
      // unsupported one.
      if (seip_version == 1) {
        push_token(Token::SEIPv1);
        return;
      }
      if (seip_version == 2) {
        push_token(Token::SEIPv2);
        return;
      }
      break;
    case K::Marker:
    case K::Padding: return;
    case K::Unknown:
    case K::Private:
      // Tags 40 to 63 are the non-critical range of RFC 9580, which a reader may skip: an unknown
      // tag 40 is ignored, while 39 makes the message invalid.
      if (tag.octet() >= 40 && tag.octet() <= 63) {
        return;
      }
      break;
    default: break;
  }
  error_ = Error::malformed_message("Invalid OpenPGP message: " + tag.display() + " packet (at " + path_text(path) +
                                    ") not expected");
}

// Going from depth 2 to 0 sends two Pops. Going deeper sends nothing, because the container's own
// token has already opened its frames.
void MessageValidator::pop_to(std::size_t depth) {
  while (depth_ > depth) {
    push_token(Token::Pop);
    --depth_;
  }
  depth_ = depth;
}

void MessageValidator::finish() {
  if (finished_) {
    return;
  }
  // Open containers must be closed before the stack is examined, or a complete compressed message
  // would still be waiting for its Pop.
  pop_to(0);
  finished_ = true;
  // A frame left over is an unmet rule: OPS LITERAL without its SIG leaves kOpsSig, and the error
  // then expects SIG.
  if (!error_ && !stack_.empty()) {
    fail("Unexpected end of the message at position " + fmt::dec(static_cast<std::uint64_t>(position_)) +
         ", expected one of: " + expected_tokens(stack_.back()));
  }
}

// False until finish() has run, even if the packets so far form a complete message.
bool MessageValidator::is_message() const { return finished_ && !error_ && stack_.empty(); }
bool MessageValidator::is_valid_prefix() const { return !error_; }

}  // namespace pypelvane::parse
