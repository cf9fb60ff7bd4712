// The e-mail adapter's start and stop, its polling task (one IMAP session per poll, each
// message marked seen once it is in the bridge's stream), the reply context, and `send`.
#include "velmiros/channels/email/email_adapter.hpp"

#include <algorithm>
#include <iterator>

#include "email/imap_session.hpp"
#include "email/smtp_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::email");
  return log;
}

struct PollTask {
  std::string host;
  std::uint16_t port = 993;
  std::string username;
  extensions::SecretText password;
  std::vector<std::string> folders;
  std::vector<std::string> allowed_senders;
  std::chrono::seconds interval{30};
  EmailSettings settings;
  std::stop_token shutdown;
  std::shared_ptr<ReplyContexts> reply_ctx;
  SharedMessageStream messages;
};

enum class PollEnd { Done, StreamGone };

std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string set;
  for (auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  return set;
}

ChannelMessage channel_message(const FetchedEmail& email) {
  ChannelMessage message;
  message.channel = ChannelType::of(ChannelType::Kind::Email);
  message.platform_message_id = email.message_id;
  message.sender = ChannelUser{email.from_addr, email.from_addr, std::nullopt};
  message.content = ChannelContent::text(email_content_text(email));
  message.timestamp = std::chrono::system_clock::now();
  message.metadata.emplace(kMetaSenderUserId, email.from_addr);
  message.metadata.emplace(kMetaSenderEmail, email.from_addr);
  return message;
}

// Delivers one folder's fetched messages in order; the UIDs of those that reached the stream
// (or that are never to be delivered: unreadable, or from a sender not accepted) go into `done`.
PollEnd deliver(PollTask& task, std::vector<ImapFetched>& fetched,
                std::vector<std::uint32_t>& done) {
  for (auto& item : fetched) {
    auto email = parse_email(item.message);
    if (!email) {
      logger().warn("Failed to parse email", {{"error", email.error().message}});
      done.push_back(item.uid);
      continue;
    }
    if (!email_sender_allowed(email->from_addr, task.allowed_senders)) {
      logger().debug("Email from non-allowed sender, skipping", {{"from", email->from_addr}});
      done.push_back(item.uid);
      continue;
    }
    if (!email->message_id.empty()) {
      task.reply_ctx->put(email->from_addr, {email->subject, email->message_id});
    }
    auto queued = task.messages->send(channel_message(*email), base::kWaitForever, task.shutdown);
    if (!queued) {
      // A message that did not reach the stream stays unseen for the next poll.
      return queued.error() == base::WaitError::closed ? PollEnd::StreamGone : PollEnd::Done;
    }
    done.push_back(item.uid);
  }
  return PollEnd::Done;
}

// One folder of a poll: its unseen messages (at most a batch) fetched, delivered, marked seen.
PollEnd poll_folder(PollTask& task, ImapSession& session, const std::string& folder) {
  if (auto selected = session.select(folder); !selected) {
    logger().warn("IMAP SELECT failed, skipping folder",
                  {{"folder", folder}, {"error", selected.error().text()}});
    return PollEnd::Done;
  }
  auto uids = session.search_unseen();
  if (!uids) {
    logger().warn("IMAP SEARCH UNSEEN failed",
                  {{"folder", folder}, {"error", uids.error().text()}});
    return PollEnd::Done;
  }
  if (uids->empty()) {
    logger().debug("No unseen emails", {{"folder", folder}});
    return PollEnd::Done;
  }
  if (uids->size() > kEmailFetchBatch) uids->resize(kEmailFetchBatch);
  // Fetched a few at a time: as many messages of the largest size as one answer may hold, so
  // that mail within the limits never meets the bound on a whole answer.
  constexpr std::size_t kFetchLineBytes = 4096;  // the answer's own lines around each message
  constexpr std::size_t kPerFetch = kImapMaxAnswerBytes / (kImapMaxMessageBytes + kFetchLineBytes);
  std::vector<ImapFetched> fetched;
  for (std::size_t from = 0; from < uids->size(); from += kPerFetch) {
    const auto first = uids->begin() + static_cast<std::ptrdiff_t>(from);
    const auto last =
        uids->begin() + static_cast<std::ptrdiff_t>(std::min(uids->size(), from + kPerFetch));
    auto part = session.fetch(uid_set(std::vector<std::uint32_t>(first, last)));
    if (!part) {
      logger().warn("IMAP FETCH failed", {{"folder", folder}, {"error", part.error().text()}});
      return PollEnd::Done;
    }
    std::move(part->begin(), part->end(), std::back_inserter(fetched));
  }
  std::vector<std::uint32_t> done;
  PollEnd end = deliver(task, fetched, done);
  if (!done.empty()) {
    if (auto marked = session.store_seen(uid_set(done)); !marked) {
      logger().warn("Failed to mark emails as Seen", {{"error", marked.error().text()}});
    }
  }
  return end;
}

// One poll: connect, log in, every folder, log out. An error that ends the poll early is its text.
ChannelResult<PollEnd> poll_once(PollTask& task) {
  ImapSession session(task.settings.io_timeout, task.settings.tls_ca_file);
  // Its own error, not a connection's: nothing has been tried on the network yet.
  if (auto prepared = session.prepare_tls(); !prepared) return std::unexpected(prepared.error());
  if (auto connected = session.connect(task.host, task.port); !connected) {
    return std::unexpected(
        ChannelError::connect("IMAP connect failed: " + connected.error().text()));
  }
  if (auto login = session.login(task.username, task.password.view()); !login) {
    auto plain = session.authenticate_plain(task.username, task.password.view());
    if (!plain) {
      return std::unexpected(
          ChannelError::peer("IMAP login failed: " + login.error().text() +
                             "; AUTH=PLAIN also failed: " + plain.error().text()));
    }
  }
  PollEnd end = PollEnd::Done;
  for (const auto& folder : task.folders) {
    end = poll_folder(task, session, folder);
    if (end == PollEnd::StreamGone || task.shutdown.stop_requested()) break;
  }
  session.logout();
  return end;
}

void email_poll_loop(PollTask task) {
  while (true) {
    if (!pause_unless_stopped(task.interval, task.shutdown)) {
      logger().info("Email adapter shutting down");
      break;
    }
    auto polled = poll_once(task);
    if (!polled) {
      logger().error("IMAP poll error: " + polled.error().text());
      continue;
    }
    if (*polled == PollEnd::StreamGone) {
      logger().info("Email channel receiver dropped, stopping poll");
      break;
    }
  }
  task.messages->close();
}

}  // namespace

void ReplyContexts::put(const std::string& address, Entry entry) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.insert_or_assign(address, std::move(entry));
  if (!inserted) return;
  order_.push_back(address);
  if (order_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<ReplyContexts::Entry> ReplyContexts::get(const std::string& address) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

EmailAdapter::EmailAdapter(std::string imap_host, std::uint16_t imap_port, std::string smtp_host,
                           std::uint16_t smtp_port, std::string username,
                           extensions::SecretText password, std::uint64_t poll_interval_secs,
                           std::vector<std::string> folders,
                           std::vector<std::string> allowed_senders, EmailSettings settings)
    : imap_host_(std::move(imap_host)),
      imap_port_(imap_port),
      smtp_host_(std::move(smtp_host)),
      smtp_port_(smtp_port),
      username_(std::move(username)),
      password_(std::move(password)),
      poll_interval_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(poll_interval_secs, std::uint64_t{1} << 40))),
      folders_(folders.empty() ? std::vector<std::string>{"INBOX"} : std::move(folders)),
      allowed_senders_(std::move(allowed_senders)),
      settings_(std::move(settings)),
      reply_ctx_(std::make_shared<ReplyContexts>(settings_.max_reply_contexts)) {}

EmailAdapter::~EmailAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> EmailAdapter::start() {
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  logger().info("Starting email adapter (IMAP: " + imap_host_ + ":" + std::to_string(imap_port_) +
                ", SMTP: " + smtp_host_ + ":" + std::to_string(smtp_port_) + ", polling every " +
                std::to_string(poll_interval_.count()) + "s)");
  PollTask task{imap_host_,     imap_port_, username_,
                password_,      folders_,   allowed_senders_,
                poll_interval_, settings_,  shutdown_.get_token(),
                reply_ctx_,     messages};
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { email_poll_loop(std::move(task)); });
  return messages;
}

AdapterResult EmailAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  if (text == nullptr) {
    logger().warn("Unsupported email content type for " + user.platform_id +
                  ", only text is supported");
    return {};
  }
  std::string to = extract_email_address(user.platform_id);
  if (auto invalid = mailbox_error(to)) {
    return std::unexpected(
        ChannelError::invalid_input("Invalid recipient email '" + to + "': " + *invalid));
  }
  if (auto invalid = mailbox_error(username_)) {
    return std::unexpected(
        ChannelError::invalid_input("Invalid sender email '" + username_ + "': " + *invalid));
  }
  auto context = reply_ctx_->get(to);
  std::optional<std::string> stored_subject;
  if (context) stored_subject = context->subject;
  ReplyParts parts = email_reply_parts(text->text, stored_subject);
  std::optional<std::string> in_reply_to;
  if (context && !context->message_id.empty()) in_reply_to = context->message_id;
  std::string message = build_reply_message(username_, to, parts.subject, in_reply_to, parts.body);
  // A host that cannot name a server gives no client to send with: its own error.
  if (auto invalid = smtp_server_name_error(smtp_host_)) {
    return std::unexpected(ChannelError::config(*invalid));
  }
  SmtpEnvelope envelope{smtp_host_,
                        smtp_port_,
                        username_,
                        password_.view(),
                        username_,
                        to,
                        settings_.io_timeout,
                        settings_.tls_ca_file,
                        settings_.smtp_implicit_tls_port};
  if (auto sent = smtp_send(envelope, message); !sent) {
    return std::unexpected(ChannelError::peer("SMTP send failed: " + sent.error().text()));
  }
  logger().info("Email sent successfully via SMTP", {{"to", to}, {"subject", parts.subject}});
  return {};
}

AdapterResult EmailAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
