// The Reddit adapter's start, replies, stop, the reading of one listed comment and the table of
// delivered comment ids.
#include "velmiros/channels/reddit/reddit_adapter.hpp"

#include <nlohmann/json.hpp>

#include "reddit/reddit_poll.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/form_body.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::reddit");
  return log;
}

constexpr std::string_view kUnsupported =
    "(Unsupported content type \xE2\x80\x94 Reddit only supports text replies)";
// Joins the pieces "A" and "B" as A, a blank line, a Markdown rule, a blank line and B. The blank
// line before the dashes matters: directly under text, Markdown would read them as the mark of a
// heading.
constexpr std::string_view kPieceSeparator = "\n\n---\n\n";
// The two numbers work together in end_pass(): with 10,001 ids the oldest 5,000 go and 5,001 stay.
// Dropping half at once keeps the trimming rare.
constexpr std::size_t kSeenLimit = 10'000;
constexpr std::size_t kSeenDropped = 5'000;

// Turns the parser's exception into a peer error, so the callers handle a bad answer like any
// other failed result.
ChannelResult<nlohmann::json> json_body(const std::string& body) {
  try {
    return base::parse_json_or_throw(body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
}

// Whether the comment names the bot as u/<name>, in any letter case.
bool names_bot(std::string_view body, std::string_view bot) {
  // Without a name the needle would be a bare "u/", which can occur in text that names nobody.
  if (bot.empty()) return false;
  std::string lower_body = text::to_ascii_lower(body);
  std::string needle = "u/" + text::to_ascii_lower(bot);
  // Looks past a hit that is part of a longer name. For the bot "Helper" and the text "u/helper2
  // or U/Helper!", the first hit is followed by "2" and is passed over; the second ends at "!" and
  // counts.
  for (auto at = lower_body.find(needle); at != std::string::npos;
       at = lower_body.find(needle, at + 1)) {
    std::size_t end = at + needle.size();
    // A name ends at the end of the text or before a character that cannot continue it. The cast
    // is needed because std::isalnum is undefined for negative values, which bytes above 127 can
    // be as plain char.
    bool word_ends =
        end == lower_body.size() || !(std::isalnum(static_cast<unsigned char>(lower_body[end])) ||
                                      lower_body[end] == '_' || lower_body[end] == '-');
    if (word_ends) return true;
  }
  return false;
}

}  // namespace

// A missing or unreadable file leaves the table empty rather than failing. The saved array runs
// from oldest to newest, and order_ takes it over in that order because end_pass() drops from the
// front.
RedditSeenComments::RedditSeenComments(std::filesystem::path file) : file_(std::move(file)) {
  auto text = file_.load();
  if (!text) return;
  nlohmann::json saved = base::parse_json_or_discarded(*text);
  if (!saved.is_array()) {
    logger().warn("Reddit: ignoring an unreadable table of delivered comments");
    return;
  }
  for (const auto& id : saved) {
    // Entries that are no strings and repeated ids are skipped, so ids_ and order_ hold the same
    // ids, each once. The trimming relies on that.
    if (id.is_string() && ids_.insert(id.get<std::string>()).second) {
      order_.push_back(id.get<std::string>());
    }
  }
}

bool RedditSeenComments::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

// Changes the table in memory and marks it as changed. The file is written by end_pass(), so many
// new comments in one pass cost one save. An id already known changes nothing.
void RedditSeenComments::insert(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  changed_ = true;
}

void RedditSeenComments::end_pass() {
  std::lock_guard lock(mutex_);
  if (order_.size() > kSeenLimit) {
    for (std::size_t i = 0; i < kSeenDropped; ++i) {
      // The set entry goes before the queue entry, since front() is the id that names it.
      ids_.erase(order_.front());
      order_.pop_front();
    }
    changed_ = true;
  }
  // A pass that brought nothing new and trimmed nothing does not touch the file.
  if (!changed_) return;
  changed_ = false;
  // Saves the ordered list, not the set, because the next load needs the age of the ids.
  file_.save(nlohmann::json(order_).dump(), logger(), "Reddit");
}

std::size_t RedditSeenComments::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::optional<ChannelMessage> parse_reddit_comment(const nlohmann::json& child,
                                                   std::string_view bot_username) {
  if (!child.is_object()) return std::nullopt;
  const nlohmann::json* data = json_member(child, "data");
  // In Reddit's API the kind "t1" is a comment; other listed things, such as posts, are skipped,
  // and so is an entry without data.
  if (!data || json_text(json_member(child, "kind")) != "t1") return std::nullopt;
  std::string author = json_text(json_member(data, "author")).value_or("");
  // The bot's own comments are skipped so that it does not answer itself, in any letter case as
  // with mentions. The two bracketed names are what Reddit shows when an account or a comment is
  // gone.
  if (text::iequals_ascii(author, bot_username) || author == "[deleted]" || author == "[removed]") {
    return std::nullopt;
  }
  auto body = json_text(json_member(data, "body"));
  if (!body || body->empty()) return std::nullopt;
  // Reads a text member of the comment, with an empty text for one that is missing, so the fields
  // below need no tests of their own.
  auto field = [&](std::string_view key) { return json_text(json_member(data, key)).value_or(""); };
  std::string id = field("id");
  std::string fullname = field("name");
  std::string subreddit = field("subreddit");

  ChannelMessage message;
  message.channel = ChannelType::custom_named("reddit");
  message.platform_message_id = id;
  // A reply answers the comment itself, so the address is the comment's fullname; the author is
  // who the bridge authorises and meters.
  std::string reply_to = !fullname.empty() ? fullname : (id.empty() ? "" : "t1_" + id);
  message.sender = ChannelUser{reply_to, author, std::nullopt};
  message.metadata[std::string(kMetaSenderUserId)] = author;
  // The key is set when the bot is named and is otherwise left out, not set to false.
  if (names_bot(*body, bot_username)) message.metadata[std::string(kMetaWasMentioned)] = true;
  message.content = body->starts_with('/') ? ChannelContent{parse_slash_command(*body)}
                                           : ChannelContent::text(*body);
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  message.thread_id = subreddit;
  message.metadata["fullname"] = fullname;
  message.metadata["subreddit"] = subreddit;
  message.metadata["link_id"] = field("link_id");
  message.metadata["parent_id"] = field("parent_id");
  // Unlike the members above, which are stored even when empty, the permalink is left out when the
  // comment has none.
  if (std::string permalink = field("permalink"); !permalink.empty()) {
    message.metadata["permalink"] = permalink;
  }
  return message;
}

RedditAdapter::RedditAdapter(std::string client_id, extensions::SecretText client_secret,
                             std::string username, extensions::SecretText password,
                             std::vector<std::string> subreddits, RedditSettings settings)
    : credentials_(std::make_shared<const RedditCredentials>(
          RedditCredentials{std::move(client_id), std::move(client_secret), std::move(username),
                            std::move(password)})),
      subreddits_(std::move(subreddits)),
      settings_(std::move(settings)) {}

RedditAdapter::~RedditAdapter() {
  // The stop request goes first, so the poll task is already told to end when the join below
  // begins to wait for it.
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

// Answers from the cache when it can and otherwise requests a token and stores it. The cache is
// shared with the poll task, so a token fetched by one side serves the other. Transport failures
// become connect errors, bad statuses peer errors, and an answer without a token a malformed
// error.
ChannelResult<std::string> RedditAdapter::get_token() {
  if (auto token = cached_reddit_token(*token_cache_)) return *token;
  auto response = request_reddit_token(*credentials_, settings_, shutdown_.get_token());
  if (!response)
    return std::unexpected(
        ChannelError::connect(reddit_error_text(response.error(), *credentials_)));
  if (!http_success(response->status)) {
    return std::unexpected(
        ChannelError::peer("Reddit OAuth2 token error " + status_with_reason(response->status) +
                           ": " + mask_secret(response->body, credentials_->password.view())));
  }
  auto answer = json_body(response->body);
  if (!answer) return std::unexpected(answer.error());
  auto token = store_reddit_token(*token_cache_, *answer);
  if (!token)
    return std::unexpected(
        ChannelError::malformed("Missing access_token in Reddit OAuth2 response"));
  return *token;
}

// Checks the account before anything runs, so wrong credentials are reported to the caller and
// leave no task behind. The empty subreddit list is tested after the login, so a login failure is
// reported ahead of it.
ChannelResult<SharedMessageStream> RedditAdapter::start() {
  auto token = get_token();
  if (!token) return std::unexpected(token.error());
  auto request = reddit_api_request(settings_, "GET", "/api/v1/me", *token);
  // Bounds the answer at 1 << 20, that is 1,048,576 bytes; post_comment() sets the same bound.
  request.max_body_bytes = 1 << 20;
  auto response = base::http_request(std::move(request));
  if (!response)
    return std::unexpected(
        ChannelError::connect(reddit_error_text(response.error(), *credentials_, *token)));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Reddit authentication failed " +
                                              status_with_reason(response->status) + ": " +
                                              response->body));
  }
  auto me = json_body(response->body);
  if (!me) return std::unexpected(me.error());
  // The account name from the answer, not the configured username, is what the poll task receives
  // as the bot's name.
  std::string bot = json_text(json_member(*me, "name")).value_or("unknown");
  logger().info("Reddit adapter authenticated as u/" + bot);
  if (subreddits_.empty())
    return std::unexpected(
        ChannelError::config("Reddit adapter: no subreddits configured to monitor"));
  std::string names;
  // The separator is left out while the list is still empty, so "cpp" and "linux" give "cpp,
  // linux".
  for (const auto& name : subreddits_) names += (names.empty() ? "" : ", ") + name;
  logger().info("Reddit adapter monitoring " + std::to_string(subreddits_.size()) +
                " subreddit(s): " + names);
  // Taken after the network calls, so a slow answer does not keep others waiting for the lock. It
  // covers the seen table as well as the tasks, so two starts at once cannot create two tables.
  std::lock_guard lock(tasks_mutex_);
  // The delivered ids belong to the adapter: a later start goes on from them.
  if (!seen_) seen_ = std::make_shared<RedditSeenComments>(settings_.seen_file);
  RedditPollTask task{credentials_,
                      subreddits_,
                      bot,
                      settings_,
                      shutdown_.get_token(),
                      token_cache_,
                      seen_,
                      std::make_shared<MessageStream>(kMessageStreamCapacity)};
  // Copied out before the task is moved into its thread, after which task.messages is no longer
  // usable here.
  auto messages = task.messages;
  tasks_.emplace_back([task = std::move(task)]() mutable { run_reddit_poll(std::move(task)); });
  return messages;
}

// Posts one comment however many pieces the text splits into, so a reply either succeeds or fails
// as a whole. The token comes through get_token(), which may have to log in again first.
AdapterResult RedditAdapter::post_comment(std::string_view thing_id, std::string_view text) {
  auto token = get_token();
  if (!token) return std::unexpected(token.error());
  std::string joined;
  for (auto piece : split_message(text, kRedditSplitLimit)) {
    if (!joined.empty()) joined += kPieceSeparator;
    joined += piece;
  }
  auto request = reddit_api_request(settings_, "POST", "/api/comment", *token);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // With api_type set to json, Reddit reports refusals in the json.errors list that is read below.
  // The thing_id is the fullname of the comment being answered.
  request.body = form_body({{"api_type", "json"}, {"thing_id", thing_id}, {"text", joined}});
  request.max_body_bytes = 1 << 20;
  auto response = base::http_request(std::move(request));
  if (!response)
    return std::unexpected(
        ChannelError::connect(reddit_error_text(response.error(), *credentials_, *token)));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Reddit comment API error " +
                                              status_with_reason(response->status) + ": " +
                                              response->body));
  }
  auto answer = json_body(response->body);
  if (!answer) return std::unexpected(answer.error());
  // An answer without this list, or with an empty one, counts as posted.
  const nlohmann::json* errors = json_member(json_member(*answer, "json"), "errors");
  if (errors && errors->is_array() && !errors->empty()) {
    // The site answers a refused comment (rate limit, locked thread) with 200 and these errors:
    // nothing was posted, so the reply failed.
    std::string text = "Reddit comment errors: " + errors->dump();
    logger().warn(text);
    return std::unexpected(ChannelError::peer(std::move(text)));
  }
  return {};
}

// The platform_id is the fullname that parse_reddit_comment() stored as the sender's address, so
// the reply lands under that comment. Content other than text is answered with the fixed notice.
AdapterResult RedditAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return post_comment(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult RedditAdapter::stop() {
  // Signals the poll task and any token request in progress, which share this token. It does not
  // wait; the destructor joins.
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
