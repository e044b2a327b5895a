#pragma once
// A fake Stripe API (api.stripe.com): Checkout Sessions, Connect Express accounts and
// account links, in Stripe's wire format (form-encoded nested parameters in, JSON objects
// and error objects out). Every call must carry the secret key and the pinned
// Stripe-Version; creates must carry an Idempotency-Key. It can also build the signed
// webhook deliveries Stripe would send for a session.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakeStripe : public FakeApi {
 public:
  static constexpr const char* kSecretKey = "sk_test_platform";
  static constexpr const char* kApiVersion = "2024-12-18.acacia";

  explicit FakeStripe(std::string secret_key = kSecretKey);
  void redirect_api() { redirect("api.stripe.com"); }

  // The form parameters of the created sessions, in order ("line_items[0][quantity]" -> "2").
  std::vector<std::map<std::string, std::string>> created_sessions() const;
  // A session as Stripe returns it (status complete, payment_status as set).
  nlohmann::json session(const std::string& id) const;
  void set_payment_status(const std::string& id, const std::string& status);
  // Account flags of a Connect account.
  void set_charges_enabled(const std::string& account_id, bool enabled);
  std::vector<std::map<std::string, std::string>> created_accounts() const;
  std::vector<std::map<std::string, std::string>> created_links() const;
  // The next session create answers this Stripe error (type, message, and the parameter
  // it names when not empty).
  void fail_next_session(int status, const std::string& type, const std::string& message,
                         const std::string& param = "");

  // An event of a session (checkout.session.completed, ...async_payment_succeeded, ...), as
  // JSON text, carrying the session as Stripe holds it now.
  std::string session_event(const std::string& type, const std::string& session_id,
                            const std::string& event_id = "evt_test_1") const;
  std::string completed_event(const std::string& session_id, const std::string& event_id = "evt_test_1") const {
    return session_event("checkout.session.completed", session_id, event_id);
  }
  // A Stripe-Signature header for a body under a secret at a time.
  static std::string sign(const std::string& body, const std::string& secret, long long timestamp);
  // A shop's paid Checkout Session, completed, as Stripe delivers it (19.99 USD; the session
  // need not have been created here).
  static std::string paid_shop_session_event(const std::string& shop_slug, const std::string& id);
  // Delivers an event to the program on 127.0.0.1:port as Stripe does, signed with the webhook
  // secret now; the status, 0 when the program could not be reached.
  static int deliver(int port, const std::string& body, const std::string& webhook_secret);

 private:
  int next_ = 0;
  std::map<std::string, nlohmann::json> sessions_;
  std::map<std::string, nlohmann::json> accounts_;
  std::vector<std::map<std::string, std::string>> created_, accounts_created_, links_;
};

}  // namespace tovrane::testkit
