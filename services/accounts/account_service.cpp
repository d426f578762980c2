/*
 * Serves the account operations of a JSON user-pool protocol over an AccountStore. handle looks
 * the action up in a fixed table, parses the body into a Request, checks the app client where the
 * action needs one, and calls the operation. Each operation either answers at once or hands
 * password hashing or checking to PasswordWork through offload, whose completion builds the answer
 * and calls reply. Field errors travel as a thrown RequestError and become their reply, and other
 * exceptions become a 500. Wrong passwords and codes count in two backoff limiters, one per source
 * address and one per account key, and both are checked before each guess; sign-ups are counted
 * per address.
 */
#include "account_service.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>

#include "password_hash.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/uuid.h"
#include "platform/text/base64.h"

namespace deskwave::accounts {
namespace {

using Json = nlohmann::json;

// Puts the error type under "__type" next to the message, and errorType reads it back; the status
// is 400 unless the caller gives another.
ServiceReply error(std::string type, std::string message, int status = 400) {
  return {status, Json{{"__type", std::move(type)}, {"message", std::move(message)}}};
}

// Thrown while reading a request's fields; carries the error reply.
struct RequestError {
  // handle catches this and sends it in place of the operation's answer, so a field can fail from
  // deep inside a handler.
  ServiceReply reply;
};

// Shared texts: initiateAuth gives the same incorrect-password text for an unknown name and for a
// wrong password.
const std::string kIncorrectPassword = "Incorrect username or password.";
const std::string kNoSuchUser = "Username/client id combination not found.";
const std::string kRequestCodeAgain = "Invalid code provided, please request a code again.";
const std::string kAttemptLimit = "Attempt limit exceeded, please try after some time.";
const std::string kBusy = "The service is busy, please try again in a moment.";
const std::string kSignUpLimit = "Too many sign-ups from this address, please try again later.";

// Only the first byte is folded, so "ClientId" reads "clientId" in validation messages; an empty
// key stays empty.
std::string lowerFirst(std::string_view key) {
  std::string out(key);
  if (!out.empty()) out[0] = foldCase(out.substr(0, 1))[0];
  return out;
}

// Six decimal digits, uniform.
std::string newCode() {
  constexpr std::uint32_t kLimit = 4'294'000'000u;  // largest multiple of 10^6 below 2^32
  // Draws are redone at or above kLimit, so each of the 10^6 remainders comes from exactly 4294
  // values; for example 123 gives "000123" after zero padding, and 4'294'000'005 is drawn again.
  while (true) {
    const auto bytes = randomBytes(4);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value >= kLimit) continue;
    auto text = std::to_string(value % 1'000'000u);
    return std::string(6 - text.size(), '0') + text;
  }
}

// A case-folded UUID, used both for user subs and for the jti of each token.
std::string newSub() { return foldCase(newUuid()); }

// "j***@e***", as the service shows where a code went.
std::string maskedEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size()) return "***";
  return email.substr(0, 1) + "***@" + email.substr(at + 1, 1) + "***";
}

// Needs exactly one "@" with something on both sides, at most 254 bytes, and no space, control or
// DEL byte; the domain's form is not checked, so "a@b" passes.
bool validEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size() || email.size() > 254) return false;
  if (email.find('@', at + 1) != std::string::npos) return false;
  for (unsigned char c : email)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// A length difference returns at once; equal lengths are compared with CRYPTO_memcmp, whose time
// does not depend on where the bytes first differ.
bool equalConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key of a known user in the guess limiter (an unknown name has its own form).
std::string accountKey(const UserRecord& user) { return "user " + user.sub; }

}  // namespace

// Bytes from 0x80 up are kept as they are; only bytes below 0x20 and DEL become "?".
std::string forLog(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

std::string ServiceReply::errorType() const {
  // A non-200 reply whose body has no string "__type" also gives an empty type.
  if (status == 200 || !body.is_object() || !body.contains("__type") || !body["__type"].is_string()) return {};
  return body["__type"].get<std::string>();
}

// A parsed request body with typed access to its fields.
struct AccountService::Request {
  // handle has already refused bodies that are not JSON objects.
  Json body;
  std::string clientId;
  // Kept so that offload can name the action in an internal-error log line after handle has
  // returned.
  std::string action;
  std::string source;  // the client's address key for the per-address limits

  // A present key of the wrong type fails as the service does: the body cannot be deserialized.
  const Json* field(std::string_view key, Json::value_t type) const {
    // A JSON null counts as absent; for example {"Username": null} gives nullptr here, while
    // {"Username": 5} with a string expected throws SerializationException.
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return nullptr;
    if (it->type() != type)
      throw RequestError{error("SerializationException", "Value of '" + std::string(key) + "' has the wrong type.")};
    return &*it;
  }
  // A missing or null key fails with the "Value null" message and an empty string with the length
  // message, both naming the key with its first letter lowered.
  std::string string(std::string_view key) const {
    const auto* value = field(key, Json::value_t::string);
    if (!value)
      throw RequestError{
          error("InvalidParameterException", "1 validation error detected: Value null at '" + lowerFirst(key) +
                                                 "' failed to satisfy constraint: Member must not be null")};
    auto text = value->get<std::string>();
    if (text.empty())
      throw RequestError{
          error("InvalidParameterException",
                "1 validation error detected: Value at '" + lowerFirst(key) +
                    "' failed to satisfy constraint: Member must have length greater than or equal to 1")};
    return text;
  }
};

// dummyHash_ is built from hasher_ and config_, which the header declares before it, so the
// initializer order holds; construction therefore costs one full password hash on the calling
// thread.
AccountService::AccountService(AccountStore& store, TokenSigner signer, std::shared_ptr<Clock> clock,
                               ServiceConfig config, PasswordWork& work, Log log, PasswordHasher hasher)
    : store_(store), signer_(std::move(signer)), clock_(std::move(clock)), config_(std::move(config)), work_(work),
      log_(std::move(log)), hasher_(std::move(hasher)),
      dummyHash_(hasher_.hash(base64Encode(randomBytes(16)), config_.passwordIterations)),
      accountGuesses_(config_.accountBackoff), addressGuesses_(config_.addressBackoff),
      signUps_(config_.maxSignUpsPerAddress, config_.signUpWindow) {}

void AccountService::handle(std::string_view action, std::string_view body, const std::string& source, Reply reply) {
  using Handler = Answer (AccountService::*)(const Request&, const Reply&);
  // Built once; ChangePassword is the only action that does not need a ClientId, since its access
  // token names the user.
  static const std::map<std::string_view, std::pair<Handler, bool>> handlers = {
      // action → handler, whether the request names the app client
      {"SignUp", {&AccountService::signUp, true}},
      {"ConfirmSignUp", {&AccountService::confirmSignUp, true}},
      {"ResendConfirmationCode", {&AccountService::resendConfirmationCode, true}},
      {"InitiateAuth", {&AccountService::initiateAuth, true}},
      {"ChangePassword", {&AccountService::changePassword, false}},
      {"ForgotPassword", {&AccountService::forgotPassword, true}},
      {"ConfirmForgotPassword", {&AccountService::confirmForgotPassword, true}},
  };
  const auto it = handlers.find(action);
  // The action goes through forLog so that an arbitrary target cannot put control bytes into the
  // reply text.
  if (it == handlers.end())
    return reply(error("UnknownOperationException", "Unknown operation " + forLog(action) + "."));

  // Parsing with no callback and exceptions off turns bad JSON into a discarded value instead of
  // an exception.
  Request request{Json::parse(body, nullptr, false), {}, std::string(action), source};
  if (request.body.is_discarded() || !request.body.is_object())
    return reply(error("SerializationException", "The request body is not a JSON object."));
  Answer answer;
  try {
    // Even with no configured client id, a non-empty ClientId must still be present for these
    // actions.
    if (it->second.second) {
      request.clientId = request.string("ClientId");
      if (!config_.clientId.empty() && request.clientId != config_.clientId)
        throw RequestError{
            error("ResourceNotFoundException", "User pool client " + request.clientId + " does not exist.")};
    }
    // Called through the member pointer; nullopt means offload has queued work that will reply
    // later.
    answer = (this->*(it->second.first))(request, reply);
  } catch (const RequestError& e) {
    answer = e.reply;
  } catch (const std::exception& e) {
    answer = internalError(action, e);
  }
  // Replying only when there is an answer keeps reply to a single call per request.
  if (answer) reply(std::move(*answer));
}

// The client gets a generic 500 and the exception text goes only to the log.
ServiceReply AccountService::internalError(std::string_view action, const std::exception& e) const {
  // A database failure (StoreError) or anything else unforeseen: this request fails, the service goes on.
  if (log_) log_("internal error in " + std::string(action) + ": " + e.what());
  return error("InternalErrorException", "An internal error occurred.", 500);
}

AccountService::Answer AccountService::offload(PasswordLane lane, const Request& request, std::function<void()> work,
                                               std::function<ServiceReply()> then, const Reply& reply) {
  // finish copies the action and reply, since it runs after handle has returned and the Request is
  // gone; an exception from then becomes a 500 there as well.
  auto finish = [this, action = request.action, then = std::move(then), reply] {
    ServiceReply answer;
    try {
      answer = then();
    } catch (const std::exception& e) {
      answer = internalError(action, e);
    }
    reply(std::move(answer));
  };
  // When submit refuses, neither work nor finish runs, and the busy error (status 400) is answered
  // at once.
  if (!work_.submit(lane, std::move(work), std::move(finish))) return error("TooManyRequestsException", kBusy);
  return std::nullopt;
}

bool AccountService::guessesPaused(const Request& request, const std::string& accountKey) {
  // The monotonic clock keeps pauses from moving with wall-clock changes; a positive pause from
  // either limiter refuses the guess.
  const auto now = clock_->monotonic();
  return addressGuesses_.refusedFor(request.source, now) > Seconds(0) ||
         accountGuesses_.refusedFor(accountKey, now) > Seconds(0);
}

void AccountService::recordWrongGuess(const Request& request, const std::string& accountKey) {
  const auto now = clock_->monotonic();
  // One wrong guess counts against both the source address and the account key.
  addressGuesses_.recordFailure(request.source, now);
  accountGuesses_.recordFailure(accountKey, now);
}

std::int64_t AccountService::unixNow() const {
  // Wall-clock seconds since the epoch, used for code expiry and token times.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

std::optional<UserRecord> AccountService::resolve(const std::string& usernameOrEmail) const {
  // User names never hold "@", so a name with one can only be an e-mail alias.
  if (usernameOrEmail.find('@') != std::string::npos) return store_.findConfirmedByEmail(usernameOrEmail);
  return store_.findByUsername(usernameOrEmail);
}

Json AccountService::issueCode(const UserRecord& user, CodePurpose purpose) {
  const bool reset = purpose == CodePurpose::resetPassword;
  const auto lifetime = reset ? config_.resetCodeLifetime : config_.signUpCodeLifetime;
  // The expiry is absolute; for example a reset code issued at unix time 1000 with the default
  // 3600 s lifetime expires at 4600.
  const PendingCode code{newCode(), unixNow() + static_cast<std::int64_t>(lifetime.count())};
  store_.setCode(user.sub, purpose, code);
  if (log_)
    log_(std::string(reset ? "reset code" : "code") + " for " + user.username + " (" + user.email + "): " + code.code);
  // The code itself goes only to the log; the reply shows only the masked address.
  return Json{{"Destination", maskedEmail(user.email)}, {"DeliveryMedium", "EMAIL"}, {"AttributeName", "email"}};
}

std::optional<ServiceReply> AccountService::checkCode(const Request& request, const UserRecord& user,
                                                      CodePurpose purpose, const std::string& code) {
  // No stored code answers "expired"; a wrong code is counted as a guess before expiry is looked
  // at, so an expired code only answers "expired" when it matches.
  const auto pending = store_.code(user.sub, purpose);
  if (!pending) return error("ExpiredCodeException", kRequestCodeAgain);
  if (!equalConstantTime(pending->code, code)) {
    recordWrongGuess(request, accountKey(user));
    return error("CodeMismatchException", "Invalid verification code provided, please try again.");
  }
  // The expiry second itself is refused: a code with expiresAt 4600 fails at 4600.
  if (unixNow() >= pending->expiresAt) return error("ExpiredCodeException", kRequestCodeAgain);
  return std::nullopt;
}

Json AccountService::tokensFor(const UserRecord& user, const std::string& clientId) {
  const auto now = unixNow();
  const auto lifetime = static_cast<std::int64_t>(config_.tokenLifetime.count());
  // Both tokens share these claims; with now 1000 and the default 3600 s lifetime, exp is 4600.
  Json common = {{"sub", user.sub},
                 {"email", user.email},
                 {"email_verified", true},
                 {"cognito:username", user.username},
                 {"iss", config_.issuer},
                 {"auth_time", now},
                 {"iat", now},
                 {"exp", now + lifetime}};
  Json id = common;
  id["token_use"] = "id";
  id["aud"] = clientId;
  // Each token gets its own jti; the refresh token below is random bytes that this code returns
  // but does not store.
  id["jti"] = newSub();
  Json access = common;
  access["token_use"] = "access";
  access["client_id"] = clientId;
  access["username"] = user.username;
  access["scope"] = "aws.cognito.signin.user.admin";
  access["jti"] = newSub();
  return Json{{"IdToken", signer_.sign(id)},
              {"AccessToken", signer_.sign(access)},
              {"RefreshToken", base64UrlEncode(randomBytes(48))},
              {"ExpiresIn", lifetime},
              {"TokenType", "Bearer"}};
}

AccountService::Answer AccountService::signUp(const Request& request, const Reply& reply) {
  const auto username = request.string("Username");
  const auto password = request.string("Password");
  std::string email;
  // Any malformed attribute fails the whole request; if "email" appears twice, the later value
  // wins.
  if (const auto* attributes = request.field("UserAttributes", Json::value_t::array)) {
    for (const auto& attribute : *attributes) {
      if (!attribute.is_object() || !attribute.contains("Name") || !attribute["Name"].is_string() ||
          !attribute.contains("Value") || !attribute["Value"].is_string())
        return error("InvalidParameterException", "Each user attribute needs a Name and a Value.");
      if (attribute["Name"] == "email") email = attribute["Value"].get<std::string>();
    }
  }
  if (email.empty())
    return error("InvalidParameterException",
                 "Attributes did not conform to the schema: email: The attribute is required");
  if (!validEmail(email)) return error("InvalidParameterException", "Invalid email address format.");
  if (username.find('@') != std::string::npos)
    return error("InvalidParameterException",
                 "Username cannot be of email format, since user pool is configured for email alias.");
  // At most 128 bytes with no space, control or DEL byte; bytes from 0x80 up are accepted.
  bool printable = username.size() <= 128;
  for (unsigned char c : username) printable = printable && c > 0x20 && c != 0x7f;
  if (!printable)
    return error("InvalidParameterException",
                 "1 validation error detected: Value at 'username' failed to satisfy constraint: Member must satisfy "
                 "regular expression pattern: [\\p{L}\\p{M}\\p{S}\\p{N}\\p{P}]+");
  if (const auto broken = passwordPolicyViolation(password); !broken.empty())
    return error("InvalidPasswordException", broken);
  if (store_.findByUsername(username)) return error("UsernameExistsException", "User already exists");
  // Only a confirmed user's address blocks sign-up, so unconfirmed accounts may share an address
  // until one confirms.
  if (store_.findConfirmedByEmail(email))
    return error("AliasExistsException", "An account with the given email already exists.");
  if (signUps_.locked(request.source, clock_->monotonic())) return error("LimitExceededException", kSignUpLimit);

  // The worker writes the hash and finish reads it; the worker lambda captures copies of the
  // password and hash function, not this.
  auto hash = std::make_shared<std::string>();
  auto queued = offload(
      PasswordLane::signUp, request,
      [hash, password, iterations = config_.passwordIterations, work = hasher_.hash] {
        *hash = work(password, iterations);
      },
      [this, hash, username, email]() -> ServiceReply {
        // An empty hash is treated as a failure, and finish turns the throw into a 500.
        if (hash->empty()) throw std::runtime_error("the password could not be hashed");
        // The store may have changed while the password was hashed.
        if (store_.findConfirmedByEmail(email))
          return error("AliasExistsException", "An account with the given email already exists.");
        UserRecord user{newSub(), username, email, false, *hash, unixNow()};
        // insert fails when the same user name was taken while the password was hashed.
        if (!store_.insert(user)) return error("UsernameExistsException", "User already exists");
        return {200, Json{{"UserConfirmed", false},
                          {"UserSub", user.sub},
                          {"CodeDeliveryDetails", issueCode(user, CodePurpose::confirmSignUp)}}};
      },
      reply);
  // Only queued sign-ups count, so a busy refusal or a rejected request leaves the address's quota
  // untouched.
  if (!queued) signUps_.record(request.source, clock_->monotonic());
  return queued;
}

AccountService::Answer AccountService::confirmSignUp(const Request& request, const Reply&) {
  const auto code = request.string("ConfirmationCode");
  const auto user = resolve(request.string("Username"));
  if (!user) return error("UserNotFoundException", kNoSuchUser);
  if (user->confirmed) return error("NotAuthorizedException", "User cannot be confirmed. Current status is CONFIRMED");
  // The pause is checked before the code, so a paused caller gets no answer about the code at all.
  if (guessesPaused(request, accountKey(*user))) return error("LimitExceededException", kAttemptLimit);
  if (auto refused = checkCode(request, *user, CodePurpose::confirmSignUp, code)) return *refused;
  // Another user may have confirmed the same address since this one signed up.
  if (!store_.markConfirmed(user->sub))
    return error("AliasExistsException", "An account with the given email already exists.");
  store_.clearCode(user->sub, CodePurpose::confirmSignUp);
  // Success clears the account key's backoff but not the source address's.
  accountGuesses_.reset(accountKey(*user));
  return ServiceReply{200, Json::object()};
}

AccountService::Answer AccountService::resendConfirmationCode(const Request& request, const Reply&) {
  // Not guess-limited; each call issues a fresh code through issueCode and logs it.
  const auto user = resolve(request.string("Username"));
  if (!user) return error("UserNotFoundException", kNoSuchUser);
  // A confirmed user gets a code as well; confirming it then answers NotAuthorizedException.
  return ServiceReply{200, Json{{"CodeDeliveryDetails", issueCode(*user, CodePurpose::confirmSignUp)}}};
}

AccountService::Answer AccountService::initiateAuth(const Request& request, const Reply& reply) {
  if (request.string("AuthFlow") != "USER_PASSWORD_AUTH")
    return error("InvalidParameterException", "Initiate Auth method not supported.");
  const auto* parameters = request.field("AuthParameters", Json::value_t::object);
  const auto parameter = [&](const char* key) -> std::string {
    if (!parameters || !parameters->contains(key) || !(*parameters)[key].is_string() ||
        (*parameters)[key].get<std::string>().empty())
      throw RequestError{error("InvalidParameterException", std::string("Missing required parameter ") + key)};
    return (*parameters)[key].get<std::string>();
  };
  const auto username = parameter("USERNAME");
  const auto password = parameter("PASSWORD");

  // An unknown name is limited and checked like an account, against a dummy
  // hash of the same cost, so that neither the answer nor its time tells
  // whether the user exists.
  const auto user = resolve(username);
  // An unknown name is keyed by its folded text, so case variants share one pause; a known user is
  // keyed by sub, so name and e-mail alias share one.
  const auto key = user ? accountKey(*user) : "name " + foldCase(username);
  if (guessesPaused(request, key)) return error("LimitExceededException", kAttemptLimit);
  auto matches = std::make_shared<bool>(false);
  return offload(
      PasswordLane::account, request,
      [matches, password, stored = user ? user->passwordHash : dummyHash_, verify = hasher_.verify] {
        *matches = verify(password, stored);
      },
      [this, matches, user, key, request]() -> ServiceReply {
        // An unknown user and a wrong password give the same reply and both count as a guess.
        if (!user || !*matches) {
          recordWrongGuess(request, key);
          return error("NotAuthorizedException", kIncorrectPassword);
        }
        // Being unconfirmed is revealed only once the password has matched.
        if (!user->confirmed) return error("UserNotConfirmedException", "User is not confirmed.");
        accountGuesses_.reset(key);
        // A configured client id takes precedence over the one in the request for the token
        // audience.
        const auto clientId = config_.clientId.empty() ? request.clientId : config_.clientId;
        return {200,
                Json{{"AuthenticationResult", tokensFor(*user, clientId)}, {"ChallengeParameters", Json::object()}}};
      },
      reply);
}

AccountService::Answer AccountService::changePassword(const Request& request, const Reply& reply) {
  const auto token = request.string("AccessToken");
  const auto previous = request.string("PreviousPassword");
  const auto proposed = request.string("ProposedPassword");

  const auto claims = signer_.verify(token);
  // The token must verify and carry token_use "access", a string sub and a numeric exp.
  if (!claims || !claims->contains("token_use") || (*claims)["token_use"] != "access" || !claims->contains("sub") ||
      !(*claims)["sub"].is_string() || !claims->contains("exp") || !(*claims)["exp"].is_number())
    return error("NotAuthorizedException", "Invalid Access Token");
  // exp is compared as a double, so a token whose exp equals the current second is already
  // expired.
  if ((*claims)["exp"].get<double>() <= static_cast<double>(unixNow()))
    return error("NotAuthorizedException", "Access Token has expired");
  const auto user = store_.findBySub((*claims)["sub"].get<std::string>());
  if (!user) return error("NotAuthorizedException", "Invalid Access Token");

  const auto key = accountKey(*user);
  // The pause is checked before the policy, and both come before any hashing.
  if (guessesPaused(request, key)) return error("LimitExceededException", kAttemptLimit);
  if (const auto broken = passwordPolicyViolation(proposed); !broken.empty())
    return error("InvalidPasswordException", broken);
  // The new hash is only made once the previous password is known to be right.
  auto hash = std::make_shared<std::optional<std::string>>();
  return offload(
      PasswordLane::account, request,
      [hash, previous, proposed, stored = user->passwordHash, iterations = config_.passwordIterations,
       hasher = hasher_] {
        // An unset optional means the previous password was wrong; a set but empty string means
        // hashing failed.
        if (hasher.verify(previous, stored)) *hash = hasher.hash(proposed, iterations);
      },
      [this, hash, user, key, request]() -> ServiceReply {
        if (!*hash) {
          recordWrongGuess(request, key);
          return error("NotAuthorizedException", kIncorrectPassword);
        }
        if ((*hash)->empty()) throw std::runtime_error("the password could not be hashed");
        store_.setPasswordHash(user->sub, **hash);
        accountGuesses_.reset(key);
        return {200, Json::object()};
      },
      reply);
}

AccountService::Answer AccountService::forgotPassword(const Request& request, const Reply&) {
  const auto user = resolve(request.string("Username"));
  // By e-mail, resolve finds only confirmed users; an unconfirmed user named directly is refused
  // below.
  if (!user) return error("UserNotFoundException", kNoSuchUser);
  // The code goes to the e-mail address, which only counts once it is confirmed.
  if (!user->confirmed)
    return error("InvalidParameterException",
                 "Cannot reset password for the user as there is no registered/verified email or phone_number");
  return ServiceReply{200, Json{{"CodeDeliveryDetails", issueCode(*user, CodePurpose::resetPassword)}}};
}

AccountService::Answer AccountService::confirmForgotPassword(const Request& request, const Reply& reply) {
  const auto code = request.string("ConfirmationCode");
  const auto password = request.string("Password");
  const auto user = resolve(request.string("Username"));
  if (!user) return error("UserNotFoundException", kNoSuchUser);
  if (guessesPaused(request, accountKey(*user))) return error("LimitExceededException", kAttemptLimit);
  // The policy is checked before the code, so a weak password does not use up a guess.
  if (const auto broken = passwordPolicyViolation(password); !broken.empty())
    return error("InvalidPasswordException", broken);
  if (auto refused = checkCode(request, *user, CodePurpose::resetPassword, code)) return *refused;
  auto hash = std::make_shared<std::string>();
  return offload(
      PasswordLane::account, request,
      [hash, password, iterations = config_.passwordIterations, work = hasher_.hash] {
        *hash = work(password, iterations);
      },
      [this, hash, user, code]() -> ServiceReply {
        if (hash->empty()) throw std::runtime_error("the password could not be hashed");
        // The code may have been used or replaced while the password was hashed.
        const auto pending = store_.code(user->sub, CodePurpose::resetPassword);
        // This second look catches a code used or replaced meanwhile; such a miss is not counted
        // as a guess.
        if (!pending || !equalConstantTime(pending->code, code))
          return error("ExpiredCodeException", kRequestCodeAgain);
        store_.setPasswordHash(user->sub, *hash);
        // Clearing the code after the new hash is stored keeps the code from being used twice.
        store_.clearCode(user->sub, CodePurpose::resetPassword);
        accountGuesses_.reset(accountKey(*user));
        return {200, Json::object()};
      },
      reply);
}

}  // namespace deskwave::accounts
