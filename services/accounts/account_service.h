#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account_store.h"
#include "attempt_limiter.h"
#include "backoff_limiter.h"
#include "password_hash.h"
#include "password_work.h"
#include "platform/runtime/clock.h"
#include "token_signer.h"

namespace deskwave::accounts {

struct ServiceConfig {
  // Requests naming another app client are refused; empty accepts any.
  std::string clientId;
  // The "iss" claim of the tokens.
  std::string issuer = "deskwave-accounts";
  int passwordIterations = 600'000;
  Seconds signUpCodeLifetime{24 * 3600};
  Seconds resetCodeLifetime{3600};
  Seconds tokenLifetime{3600};
  // Wrong passwords and codes: per account (a known user, or the name given
  // for an unknown one) the pause stays short, so that the owner, from another
  // address, gets in soon; per source address it grows long, slowing a guesser.
  BackoffPolicy accountBackoff{5, Seconds(1), Seconds(60), Seconds(15 * 60)};
  BackoffPolicy addressBackoff{10, Seconds(1), Seconds(15 * 60), Seconds(15 * 60)};
  // Sign-ups from one source address within the window before more are refused.
  std::size_t maxSignUpsPerAddress = 20;
  Seconds signUpWindow{3600};
};

// The password hash functions, replaceable to watch what is hashed. They run on
// the password workers, so they must be safe to call from several threads.
struct PasswordHasher {
  std::function<std::string(std::string_view password, int iterations)> hash = hashPassword;
  std::function<bool(std::string_view password, std::string_view stored)> verify = verifyPassword;
};

// One answer: the HTTP status and the JSON body.
struct ServiceReply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();

  // The error type of a failed request ("__type"), empty on success.
  std::string errorType() const;
};

// `text` cut to 200 bytes with control characters replaced, for one log line.
std::string forLog(std::string_view text);

// The user-pool operations of the Cognito identity provider JSON protocol that
// the desktop uses, over an AccountStore. There is no e-mail: codes go to the
// log. Password hashing runs on `work`; everything else, and every answer,
// on the one thread that calls `handle` (and to which `work` hands back).
class AccountService {
 public:
  using Log = std::function<void(const std::string&)>;
  using Reply = std::function<void(ServiceReply)>;

  AccountService(AccountStore& store, TokenSigner signer, std::shared_ptr<Clock> clock, ServiceConfig config,
                 PasswordWork& work, Log log, PasswordHasher hasher = {});

  // `action` is the part of X-Amz-Target after "AWSCognitoIdentityProviderService.";
  // `source` names the client's address (or network) for the per-address limits.
  // `reply` is called once, at once or when the password work is done.
  void handle(std::string_view action, std::string_view body, const std::string& source, Reply reply);

 private:
  struct Request;
  // Each operation answers at once, or returns nullopt when it queued password
  // work whose completion will answer through `reply`.
  using Answer = std::optional<ServiceReply>;
  Answer signUp(const Request& request, const Reply& reply);
  Answer confirmSignUp(const Request& request, const Reply& reply);
  Answer resendConfirmationCode(const Request& request, const Reply& reply);
  Answer initiateAuth(const Request& request, const Reply& reply);
  Answer changePassword(const Request& request, const Reply& reply);
  Answer forgotPassword(const Request& request, const Reply& reply);
  Answer confirmForgotPassword(const Request& request, const Reply& reply);

  // Runs `work` on a password worker, then `then` here to make the answer; a
  // full queue is answered at once.
  Answer offload(PasswordLane lane, const Request& request, std::function<void()> work,
                 std::function<ServiceReply()> then, const Reply& reply);
  ServiceReply internalError(std::string_view action, const std::exception& e) const;
  // Whether guesses from the request's address or at `accountKey` are paused now.
  bool guessesPaused(const Request& request, const std::string& accountKey);
  void recordWrongGuess(const Request& request, const std::string& accountKey);

  // A user by user name, or by e-mail address when that belongs to a confirmed user.
  std::optional<UserRecord> resolve(const std::string& usernameOrEmail) const;
  // Checks a code; on a wrong one counts a failure. Returns the error reply, or nullopt when it matches.
  std::optional<ServiceReply> checkCode(const Request& request, const UserRecord& user, CodePurpose purpose,
                                        const std::string& code);
  nlohmann::json issueCode(const UserRecord& user, CodePurpose purpose);
  nlohmann::json tokensFor(const UserRecord& user, const std::string& clientId);
  std::int64_t unixNow() const;

  AccountStore& store_;
  TokenSigner signer_;
  std::shared_ptr<Clock> clock_;
  ServiceConfig config_;
  PasswordWork& work_;
  Log log_;
  PasswordHasher hasher_;
  // What an unknown user's password is checked against, so that the answer takes as long as for a known one.
  std::string dummyHash_;
  BackoffLimiter accountGuesses_;
  BackoffLimiter addressGuesses_;
  AttemptLimiter signUps_;
};

}  // namespace deskwave::accounts
