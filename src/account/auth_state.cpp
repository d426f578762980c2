/*
 * Runs the account flows of the sign-in window against the CognitoAPI client. Progress is reported
 * in observable fields, and the unfinished sign-up is kept in the settings store. Most flows clear
 * `error`, check their input locally, set `isBusy`, and then chain service calls. Each completion
 * goes through whileAlive, so a destroyed AuthState stops the chain and only `done` runs. Every
 * successful sign-in ends in finishSignIn and finishLogin: these store the tokens and `sub`, clear
 * the pending sign-up and only then publish `username`. createAccount signs in with the hidden
 * user and temporary password that startVerify created.
 */
#include "account/auth_state.h"

#include <utility>

#include "account/account_rules.h"
#include "platform/crypto/uuid.h"
#include "platform/text/text.h"

namespace deskwave {
namespace {

constexpr const char* kEnterValidEmail = "Enter a valid email.";
constexpr const char* kAlreadyHasAccount = "That email already has an account — sign in instead.";
constexpr const char* kVerifyFirst = "Verify your email first.";
constexpr const char* kEnterEmailAndPassword = "Enter your email and password.";
constexpr const char* kEnterEmail = "Enter your email.";
constexpr const char* kStartResetAgain = "Start the reset again.";
constexpr const char* kStartSignupAgain = "Start the sign-up again.";

// Lets every flow end the same way whether or not the caller passed a `done`; an empty function is
// skipped.
void finish(const AuthState::Done& done) {
  if (done) done();
}

// Only checks for an '@'. The service judges the rest, so 'a@' passes here.
bool looksLikeAddress(const std::string& email) { return email.find('@') != std::string::npos; }

bool sameAddress(const std::string& a, const std::string& b) { return lowercased(a) == lowercased(b); }

// A completion for the client that continues the flow on `self` while it
// exists; when it is gone the flow ends there and only `done` runs.
template <class Step>
auto whileAlive(std::weak_ptr<AuthState> weak, AuthState::Done done, Step step) {
  // The lambda is mutable because `done` and `result` are moved into `step`. Holding only a weak
  // pointer keeps a pending completion from extending the AuthState's life.
  return [weak = std::move(weak), done = std::move(done), step = std::move(step)](auto result) mutable {
    if (auto self = weak.lock()) step(*self, std::move(result), std::move(done));
    else finish(done);
  };
}

// The sign-up whose code was requested before, as stored.
struct StoredSignup {
  // Read from pEmailKey, pUserKey and pTempKey; each field is empty when its key is missing.
  std::string email;
  std::string user;
  std::string temp;
};

}  // namespace

std::shared_ptr<AuthState> AuthState::create(std::shared_ptr<Executor> main, std::shared_ptr<SettingsStore> settings,
                                             std::shared_ptr<SecretStore> secrets, std::shared_ptr<CognitoAPI> api) {
  // The constructor is private, and the flows call weak_from_this, which stays empty unless a
  // shared_ptr owns the object. Building the object only here ensures that ownership; plain new is
  // used because make_shared cannot reach the private constructor.
  return std::shared_ptr<AuthState>(
      new AuthState(std::move(main), std::move(settings), std::move(secrets), std::move(api)));
}

AuthState::AuthState(std::shared_ptr<Executor> main, std::shared_ptr<SettingsStore> settings,
                     std::shared_ptr<SecretStore> secrets, std::shared_ptr<CognitoAPI> api)
    : main_(std::move(main)), settings_(std::move(settings)), secrets_(std::move(secrets)), api_(std::move(api)) {
  // Starts as whatever the settings hold, nullopt when no one is signed in.
  username.set(settings_->getString(userKey));
  if (!settings_->contains(subKey)) {
    // Sessions stored before the `sub` was recorded: take it from the id token.
    if (auto token = secrets_->get(idTokenKey)) {
      if (auto sub = jwtSub(*token)) {
        // Written only when the token decodes and has a string `sub`. Otherwise the key stays
        // absent, and the next construction tries again.
        settings_->setString(subKey, *sub);
        settings_->flush();
      }
    }
  }
}

void AuthState::startVerify(const std::string& email, Done done) {
  error.set(std::nullopt);
  const auto address = normalizeEmail(email);
  if (!looksLikeAddress(address)) {
    error.set(kEnterValidEmail);
    return finish(done);
  }
  // Set before the request so that the form shows code entry at once. Every failure path below
  // sets it back to false.
  awaitingCode.set(true);
  isBusy.set(true);

  // Read before signUp runs, because a success overwrites these keys through savePending.
  const StoredSignup stored{settings_->getString(pEmailKey).value_or(""), settings_->getString(pUserKey).value_or(""),
                            settings_->getString(pTempKey).value_or("")};
  // A stored sign-up only counts when it has the same address and both its hidden user and
  // temporary password are present.
  const bool resumable = sameAddress(stored.email, address) && !stored.user.empty() && !stored.temp.empty();
  // A fresh hidden user and password are made on every attempt; when the stored sign-up is resumed
  // instead, they are dropped.
  const auto user = "u-" + lowercased(newUuid());
  const auto temp = randomTempPassword();

  api_->signUp(user, address, temp, main_,
               whileAlive(weak_from_this(), std::move(done),
                          [address, user, temp, stored, resumable](AuthState& self, std::optional<CognitoError> failure,
                                                                   Done done) {
                            if (!failure) {
                              // The new sign-up is kept in memory and saved to the settings, so a
                              // restart between the code mail and createAccount can resume it.
                              self.pendingEmail_ = address;
                              self.pendingCognitoUser_ = user;
                              self.tempPassword_ = temp;
                              self.savePending();
                              self.isBusy.set(false);
                              return finish(done);
                            }
                            // Either exception type means the service already has the address,
                            // whether from a finished account or from an unfinished sign-up.
                            const bool exists = failure->typeContains("AliasExistsException") ||
                                                failure->typeContains("UsernameExistsException");
                            if (exists && resumable) {
                              // The address belongs to our own unfinished sign-up: mail its code again.
                              self.pendingEmail_ = address;
                              // Adopts the stored user and password in memory only, since the
                              // settings already hold them. isBusy stays true until the resend
                              // answers.
                              self.pendingCognitoUser_ = stored.user;
                              self.tempPassword_ = stored.temp;
                              self.api_->resend(
                                  stored.user, self.main_,
                                  whileAlive(self.weak_from_this(), std::move(done),
                                             [](AuthState& self, std::optional<CognitoError> failure, Done done) {
                                               // A failed resend returns to address entry with the
                                               // service's text, but the adopted pending values
                                               // stay in memory.
                                               if (failure) {
                                                 self.awaitingCode.set(false);
                                                 self.error.set(failure->text);
                                               }
                                               self.isBusy.set(false);
                                               finish(done);
                                             }));
                              return;
                            }
                            self.awaitingCode.set(false);
                            // An existing address with nothing to resume gets kAlreadyHasAccount
                            // instead of the service's own text.
                            self.error.set(exists ? std::string(kAlreadyHasAccount) : failure->text);
                            self.isBusy.set(false);
                            finish(done);
                          }));
}

void AuthState::confirmEmail(const std::string& code, Done done) {
  error.set(std::nullopt);
  isBusy.set(true);
  // Confirms against the hidden user that startVerify chose or resumed, not against the address.
  api_->confirm(pendingCognitoUser_, code, main_,
                whileAlive(weak_from_this(), std::move(done),
                           [](AuthState& self, std::optional<CognitoError> failure, Done done) {
                             // NotAuthorized here means the address is confirmed already.
                             if (!failure || failure->typeContains("NotAuthorizedException")) {
                               // On success awaitingCode drops and emailVerified rises, which lets
                               // createAccount pass its check. On failure both flags stay as they
                               // were.
                               self.emailVerified.set(true);
                               self.awaitingCode.set(false);
                             } else {
                               self.error.set(failure->text);
                             }
                             self.isBusy.set(false);
                             finish(done);
                           }));
}

void AuthState::resendSignupCode(Done done) {
  error.set(std::nullopt);
  // Without a hidden user there is nothing to resend to; only startVerify creates one.
  if (pendingCognitoUser_.empty()) {
    error.set(kStartSignupAgain);
    return finish(done);
  }
  isBusy.set(true);
  api_->resend(pendingCognitoUser_, main_,
               whileAlive(weak_from_this(), std::move(done),
                          [](AuthState& self, std::optional<CognitoError> failure, Done done) {
                            // fail clears isBusy and sets error but leaves awaitingCode true, so
                            // the code field stays.
                            if (failure) return self.fail(*failure, std::move(done));
                            self.isBusy.set(false);
                            finish(done);
                          }));
}

void AuthState::createAccount(const std::string& password, Done done) {
  error.set(std::nullopt);
  // This is the only local gate; confirmEmail is what sets emailVerified.
  if (!emailVerified.get()) {
    error.set(kVerifyFirst);
    return finish(done);
  }
  isBusy.set(true);
  // Sign in as the hidden user, swap the temporary password for the chosen
  // one, then sign in by address with it. The access token is used only here.
  const auto email = pendingEmail_;
  // Copied now so that the whole chain uses the values of this sign-up, even if the members change
  // before the answers arrive.
  const auto user = pendingCognitoUser_;
  const auto temp = tempPassword_;
  api_->signIn(
      user, temp, main_,
      whileAlive(weak_from_this(), std::move(done),
                 [email, temp, password](AuthState& self, std::variant<CognitoTokens, CognitoError> first, Done done) {
                   // A failure at any of the three steps ends the chain through fail. The pending
                   // sign-up then stays in memory and in the settings.
                   if (auto* e = std::get_if<CognitoError>(&first)) return self.fail(*e, std::move(done));
                   // Replaces `temp` with `password`, authorized by the access token of the first
                   // sign-in.
                   self.api_->changePassword(
                       std::get<CognitoTokens>(first).accessToken, temp, password, self.main_,
                       whileAlive(self.weak_from_this(), std::move(done),
                                  [email, password](AuthState& self, std::optional<CognitoError> failure, Done done) {
                                    if (failure) return self.fail(*failure, std::move(done));
                                    // Signs in by address rather than by the hidden user name, so
                                    // the address becomes the stored username.
                                    self.api_->signIn(
                                        email, password, self.main_,
                                        whileAlive(self.weak_from_this(), std::move(done),
                                                   [email](AuthState& self,
                                                           std::variant<CognitoTokens, CognitoError> result,
                                                           Done done) {
                                                     self.finishSignIn(email, std::move(result), std::move(done));
                                                   }));
                                  }));
                 }));
}

void AuthState::signIn(const std::string& email, const std::string& password, Done done) {
  error.set(std::nullopt);
  const auto address = normalizeEmail(email);
  // An empty password is refused locally; its strength is not checked here.
  if (!looksLikeAddress(address) || password.empty()) {
    error.set(kEnterEmailAndPassword);
    return finish(done);
  }
  isBusy.set(true);
  api_->signIn(address, password, main_,
               whileAlive(weak_from_this(), std::move(done),
                          [address](AuthState& self, std::variant<CognitoTokens, CognitoError> result, Done done) {
                            // On success, the normalized address becomes the stored username.
                            self.finishSignIn(address, std::move(result), std::move(done));
                          }));
}

void AuthState::startReset(const std::string& email, Done done) {
  error.set(std::nullopt);
  const auto address = normalizeEmail(email);
  if (!looksLikeAddress(address)) {
    error.set(kEnterEmail);
    return finish(done);
  }
  isBusy.set(true);
  // Kept even when the request fails, so confirmReset and resendResetCode use this address.
  resetEmail_ = address;
  api_->forgotPassword(address, main_,
                       whileAlive(weak_from_this(), std::move(done),
                                  [](AuthState& self, std::optional<CognitoError> failure, Done done) {
                                    // awaitingResetCode rises only after the service accepts the
                                    // request.
                                    if (failure) self.error.set(failure->text);
                                    else self.awaitingResetCode.set(true);
                                    self.isBusy.set(false);
                                    finish(done);
                                  }));
}

void AuthState::confirmReset(const std::string& code, const std::string& newPassword, Done done) {
  error.set(std::nullopt);
  // Empty only when startReset has not yet got past its address check.
  if (resetEmail_.empty()) {
    error.set(kStartResetAgain);
    return finish(done);
  }
  isBusy.set(true);
  const auto email = resetEmail_;
  api_->confirmForgotPassword(
      email, code, newPassword, main_,
      whileAlive(weak_from_this(), std::move(done),
                 [email, newPassword](AuthState& self, std::optional<CognitoError> failure, Done done) {
                   // The new password is used at once to sign in, and a failure of that sign-in is
                   // reported like any other.
                   if (failure) return self.fail(*failure, std::move(done));
                   self.api_->signIn(email, newPassword, self.main_,
                                     whileAlive(self.weak_from_this(), std::move(done),
                                                [email](AuthState& self,
                                                        std::variant<CognitoTokens, CognitoError> result, Done done) {
                                                  self.finishSignIn(email, std::move(result), std::move(done));
                                                }));
                 }));
}

void AuthState::resendResetCode(Done done) {
  // With no reset under way this finishes at once, without touching error or isBusy.
  if (resetEmail_.empty()) return finish(done);
  api_->forgotPassword(resetEmail_, main_,
                       whileAlive(weak_from_this(), std::move(done),
                                  [](AuthState& self, std::optional<CognitoError> failure, Done done) {
                                    // This flow never sets isBusy, so it does not clear it either.
                                    if (failure) self.error.set(failure->text);
                                    finish(done);
                                  }));
}

void AuthState::signOut() {
  username.set(std::nullopt);
  awaitingCode.set(false);
  // isBusy and awaitingResetCode are left as they are.
  emailVerified.set(false);
  error.set(std::nullopt);
  // Also drops the unfinished sign-up from memory and settings, so startVerify cannot resume it
  // afterwards.
  clearPending();
  settings_->remove(userKey);
  settings_->flush();
  secrets_->remove(idTokenKey);
  secrets_->remove(refreshKey);
}

// Sets nullopt when the key is gone, for instance after a sign-out in another process.
void AuthState::reloadSession() { username.set(settings_->getString(userKey)); }

void AuthState::resetCreate() {
  // The pending sign-up also stays in memory here, not only in the settings.
  awaitingCode.set(false);
  emailVerified.set(false);
  error.set(std::nullopt);
}

void AuthState::savePending() {
  // All three keys are written before a single flush.
  settings_->setString(pEmailKey, pendingEmail_);
  settings_->setString(pUserKey, pendingCognitoUser_);
  settings_->setString(pTempKey, tempPassword_);
  settings_->flush();
}

void AuthState::clearPending() {
  // Clears memory and settings together, so the resumable check in startVerify finds nothing
  // afterwards.
  pendingEmail_.clear();
  pendingCognitoUser_.clear();
  tempPassword_.clear();
  settings_->remove(pEmailKey);
  settings_->remove(pUserKey);
  settings_->remove(pTempKey);
  settings_->flush();
}

void AuthState::fail(const CognitoError& e, Done done) {
  // Ends a flow with the service's text. awaitingCode and the other step flags keep their values.
  error.set(e.text);
  isBusy.set(false);
  finish(done);
}

void AuthState::finishSignIn(const std::string& user, std::variant<CognitoTokens, CognitoError> result, Done done) {
  // Any error leaves the stored session untouched; only tokens reach finishLogin.
  if (auto* e = std::get_if<CognitoError>(&result)) return fail(*e, std::move(done));
  finishLogin(user, std::get<CognitoTokens>(result));
  isBusy.set(false);
  finish(done);
}

void AuthState::finishLogin(const std::string& user, const CognitoTokens& tokens) {
  // Read before anything is written, so the comparison below sees the previous account.
  const auto owner = settings_->getString(ownerKey);
  clearPending();
  settings_->setString(userKey, user);
  // userKey and lastEmailKey get the same address, but signOut removes only userKey.
  settings_->setString(lastEmailKey, user);
  // When the id token has no readable `sub`, the previously stored `sub` stays.
  if (auto sub = jwtSub(tokens.idToken)) settings_->setString(subKey, *sub);
  secrets_->set(tokens.idToken, idTokenKey);
  // An empty refresh token leaves the one already stored in place.
  if (!tokens.refreshToken.empty()) secrets_->set(tokens.refreshToken, refreshKey);
  // With no owner recorded yet, the sign-in counts as an account change; an owner that differs
  // only in case does not.
  const bool sameOwner = owner && sameAddress(*owner, user);
  if (!sameOwner) settings_->setString(ownerKey, user);
  settings_->flush();
  // Runs after the flush, with the new owner already stored, and before `username` announces the
  // account.
  if (!sameOwner && onAccountChange) onAccountChange();
  // Observers of `username` act at once (the set-up window starts the bridge,
  // which pairs with the stored `sub`), so the new account is announced only
  // once its `sub` is stored and the settings of another account are wiped.
  username.set(user);
}

}  // namespace deskwave
