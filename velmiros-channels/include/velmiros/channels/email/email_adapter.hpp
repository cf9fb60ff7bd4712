// The e-mail adapter: one mailbox polled over IMAP (TLS from the first byte) for unseen mail from
// accepted senders, each message handed to the bridge and only then marked seen; replies go out
// over SMTP (implicit TLS on port 465, STARTTLS on any other), threaded to the sender's latest
// message. Every poll opens its own connection and logs out at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

struct EmailSettings {
  // Every network operation of a poll or a send (connect, handshake, one command).
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // An authority trusted for TLS instead of the system's (a test's own server); empty: none.
  std::string tls_ca_file;
  // The SMTP port spoken with TLS from the first byte (STARTTLS on every other); a test's own
  // server listens elsewhere.
  std::uint16_t smtp_implicit_tls_port = 465;
  // Senders whose reply context is kept; the one seen longest ago goes first.
  std::size_t max_reply_contexts = 10000;
};

inline constexpr std::size_t kEmailFetchBatch = 50;
inline constexpr std::string_view kEmailDefaultSubject = "VelmirOS Reply";

// One fetched message as the poll reads it.
struct FetchedEmail {
  std::string from_addr;
  std::string subject;
  std::string message_id;
  std::string body;
};

// The bare address of a From value or a recipient: the text in the first "<" ... ">", else the
// whole text, trimmed.
std::string extract_email_address(std::string_view text);
// A subject without a leading "[tag]".
std::string strip_subject_tag(std::string_view subject);
// Whether the parsed sender address passes the filter: empty accepts all; an entry with "@"
// names one address, one without (or "@domain") a domain, both without regard to letter case.
bool email_sender_allowed(std::string_view from_addr, const std::vector<std::string>& allowed);
// The text the agent receives: "Subject: ...\n\n" and the trimmed body, or the body alone.
std::string email_content_text(const FetchedEmail& email);
// The headers and body of a whole message; an error text when it is no message.
std::expected<FetchedEmail, ChannelError> parse_email(std::string_view message);
// Why an address is not a mailbox; nothing when it is one.
std::optional<std::string> mailbox_error(std::string_view address);

// The subject and body of a reply from its text and the recipient's last subject, if any.
struct ReplyParts {
  std::string subject;
  std::string body;
};
ReplyParts email_reply_parts(std::string_view text,
                             const std::optional<std::string>& stored_subject);
// The whole outgoing message (headers and body, CR LF line ends).
std::string build_reply_message(std::string_view from, std::string_view to,
                                std::string_view subject,
                                const std::optional<std::string>& in_reply_to,
                                std::string_view body);

// Sender address to the subject and message id of the latest accepted message that had an id.
class ReplyContexts {
 public:
  struct Entry {
    std::string subject;
    std::string message_id;
  };
  explicit ReplyContexts(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void put(const std::string& address, Entry entry);
  std::optional<Entry> get(const std::string& address) const;

 private:
  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;  // oldest first; an address appears once
};

class EmailAdapter final : public ChannelAdapter {
 public:
  EmailAdapter(std::string imap_host, std::uint16_t imap_port, std::string smtp_host,
               std::uint16_t smtp_port, std::string username, extensions::SecretText password,
               std::uint64_t poll_interval_secs, std::vector<std::string> folders,
               std::vector<std::string> allowed_senders, EmailSettings settings = {});
  ~EmailAdapter() override;

  std::string name() const override { return "email"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Email); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

 private:
  std::string imap_host_;
  std::uint16_t imap_port_;
  std::string smtp_host_;
  std::uint16_t smtp_port_;
  std::string username_;
  extensions::SecretText password_;
  std::chrono::seconds poll_interval_;
  std::vector<std::string> folders_;
  std::vector<std::string> allowed_senders_;
  EmailSettings settings_;
  std::stop_source shutdown_;
  std::shared_ptr<ReplyContexts> reply_ctx_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
