#pragma once
// The account store of the hosted deployment: PostgreSQL through libpqxx.
//
// One shared connection per process, opened lazily in autocommit mode (every statement
// commits by itself). Statements are serialised on it. Every value travels as a bound
// parameter; the only names ever placed into a statement are the three template columns.
//
// Without DATABASE_URL the process has no database: loads return empty values and writes
// store nothing. A read that fails while a database is configured is an error (DbError),
// never an empty value, so a later save cannot wipe what is stored.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pqxx {
class connect_direct;
template <typename CONNECTPOLICY>
class basic_connection_base;
using connection = basic_connection_base<connect_direct>;
}  // namespace pqxx

namespace tovrane::shared::db {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// DATABASE_URL (read when first needed; set_database_url overrides it).
std::string database_url();
bool has_database();
// Points the store at another database (tests, start-up); drops the shared connection.
void set_database_url(const std::string& url);
// Drops the shared connection (the next call reconnects).
void reset_connection();

// Opens the shared connection when there is none (or it was closed); false when there is
// no database or it cannot be reached. When the schema has not been made yet, it is made
// on the fresh connection.
bool _get_conn();
// Runs fn on the shared connection, serialised with every other statement. On failure logs
// "<what>: <error>", drops the connection and returns false. False also without database.
bool with_connection(const std::string& what, const std::function<void(pqxx::connection&)>& fn);

// Creates the tables and indexes (idempotent). Logs and returns false on failure.
bool ensure_schema();
// At start-up: ensures the schema when DATABASE_URL is set; a failure is logged as
// "Schema init deferred: <error>" and the schema is made on the next successful connection.
void init();

// The account's settings: empty map without database or row; throws DbError on failure.
nlohmann::json load_user_config(const std::string& key);
// Upsert of config and updated_at. False (logged) without database or on failure.
bool save_user_config(const std::string& key, const nlohmann::json& config);

bool is_template_column(const std::string& column);
// The row's template column: empty list for an unknown column, no database, no row or an
// empty value; an error also gives an empty list (use try_load_user_templates to tell).
nlohmann::json load_user_templates(const std::string& key, const std::string& column);
// As above, but nullopt when the database failed (an empty list is a real empty list).
std::optional<nlohmann::json> try_load_user_templates(const std::string& key, const std::string& column);
// Upsert of the column and updated_at; false for an unknown column, no database or failure.
bool save_user_templates(const std::string& key, const std::string& column, const nlohmann::json& templates);

bool set_user_email(const std::string& key, const std::string& email);
bool mark_setup_complete(const std::string& key);
bool mark_first_drop(const std::string& key);
bool record_nudge_sent(const std::string& key, const std::string& nudge_id);

using TimePoint = std::chrono::system_clock::time_point;

struct DueNudge {
  std::string account_key, email, nudge_id;
  std::optional<TimePoint> first_seen_at, setup_completed_at, first_drop_at;
  std::vector<std::string> nudges_sent;
};
// The nudge due for one account now (first rule that holds), or "" for none.
std::string pick_due_nudge(TimePoint now, const std::optional<TimePoint>& first_seen_at,
                           const std::optional<TimePoint>& setup_completed_at,
                           const std::optional<TimePoint>& first_drop_at, const std::vector<std::string>& sent);
// Every account with an e-mail that has a nudge due (now from the process clock); none
// without a database. Throws when the store cannot be read.
std::vector<DueNudge> find_due_onboarding_nudges();

// First 8 characters of an account key, for logs.
std::string key_prefix(const std::string& key);

}  // namespace tovrane::shared::db
