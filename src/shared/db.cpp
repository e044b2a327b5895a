/*
 * Keeps account settings, templates, e-mail addresses and onboarding progress in PostgreSQL, and
 * works out which onboarding nudge each account is due. Public loads and saves check for a
 * database, then pass a lambda through run to with_connection, which takes the lock, opens or
 * reuses the connection and turns exceptions into a false result. Opening a connection also
 * creates the schema if that has not yet succeeded for this database. The lock is recursive
 * because these functions call one another while holding it.
 */
#include "shared/db.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <set>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared::db {

namespace {

using json = nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return get_logger("tovrane.db"); }

// The connection handle and everything about it is guarded by this lock; statements hold
// it too, since one libpq connection runs one statement at a time.
std::recursive_mutex g_conn_lock;
std::unique_ptr<pqxx::connection> g_conn;
std::optional<std::string> g_url;
// Set once the schema transaction has committed. It outlives a dropped connection, so a reconnect
// does not repeat the DDL; only pointing the store at another URL clears it.
bool g_schema_ready = false;

const char* kTemplateColumns[] = {"templates", "printful_templates", "printify_templates"};

// Run in this order: a table has to exist before its indexes, and the ALTER brings a user_configs
// table that already existed without these columns up to date, since CREATE TABLE IF NOT EXISTS
// leaves an existing table untouched. New statements must stay repeatable, because each process
// runs the whole list.
const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS user_configs (
      account_key TEXT PRIMARY KEY,
      config JSONB NOT NULL DEFAULT '{}'::jsonb,
      templates JSONB NOT NULL DEFAULT '[]'::jsonb,
      printful_templates JSONB NOT NULL DEFAULT '[]'::jsonb,
      printify_templates JSONB NOT NULL DEFAULT '[]'::jsonb,
      created_at TIMESTAMPTZ DEFAULT now(),
      updated_at TIMESTAMPTZ DEFAULT now()))",
    R"(ALTER TABLE user_configs
      ADD COLUMN IF NOT EXISTS email TEXT,
      ADD COLUMN IF NOT EXISTS first_seen_at TIMESTAMPTZ DEFAULT now(),
      ADD COLUMN IF NOT EXISTS setup_completed_at TIMESTAMPTZ,
      ADD COLUMN IF NOT EXISTS first_drop_at TIMESTAMPTZ,
      ADD COLUMN IF NOT EXISTS last_nudge_at TIMESTAMPTZ,
      ADD COLUMN IF NOT EXISTS nudges_sent JSONB NOT NULL DEFAULT '[]'::jsonb)",
    R"(CREATE TABLE IF NOT EXISTS users (
      id SERIAL PRIMARY KEY,
      email TEXT UNIQUE NOT NULL,
      created_at TIMESTAMPTZ DEFAULT now(),
      last_login_at TIMESTAMPTZ))",
    R"(CREATE TABLE IF NOT EXISTS magic_tokens (
      token_hash TEXT PRIMARY KEY,
      email TEXT NOT NULL,
      expires_at TIMESTAMPTZ NOT NULL,
      used_at TIMESTAMPTZ,
      created_at TIMESTAMPTZ DEFAULT now()))",
    "CREATE INDEX IF NOT EXISTS idx_magic_tokens_email ON magic_tokens (email)",
    "CREATE INDEX IF NOT EXISTS idx_magic_tokens_expires ON magic_tokens (expires_at)",
    R"(CREATE TABLE IF NOT EXISTS passkeys (
      id SERIAL PRIMARY KEY,
      credential_id TEXT UNIQUE NOT NULL,
      user_email TEXT NOT NULL,
      public_key BYTEA NOT NULL,
      sign_count INTEGER NOT NULL DEFAULT 0,
      created_at TIMESTAMPTZ DEFAULT now(),
      last_used_at TIMESTAMPTZ))",
    "CREATE INDEX IF NOT EXISTS idx_passkeys_user ON passkeys (user_email)",
};

// Several processes may start at once against one database: the DDL runs in one
// transaction under an advisory lock so that concurrent IF NOT EXISTS cannot collide.
constexpr long long kSchemaLockId = 0x746f7672616e65;  // "tovrane"

void create_schema(pqxx::connection& conn) {
  pqxx::work tx(conn);
  // The lock belongs to the transaction and is released at commit or rollback. A second process
  // waits here and then finds everything already made. If a statement throws, tx is destroyed
  // without a commit and the whole list is rolled back.
  tx.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLockId);
  for (const char* stmt : kSchema) tx.exec(stmt);
  tx.commit();
}

// Statements wait on the shared connection, so an unreachable server must fail fast
// instead of holding every caller: a connection string without its own connect_timeout
// gets one.
std::string with_connect_timeout(const std::string& url) {
  if (url.find("connect_timeout") != std::string::npos) return url;
  bool is_uri = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
  if (!is_uri) return url + " connect_timeout=10";
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=10";
}

// Opens the connection under g_conn_lock (held by the caller). Throws on failure.
pqxx::connection& open_locked() {
  if (g_conn && g_conn->is_open()) return *g_conn;
  g_conn.reset();
  // Built in a local first, so a failed connect throws with g_conn still null and the next call
  // starts from scratch.
  auto conn = std::make_unique<pqxx::connection>(with_connect_timeout(database_url()));
  logger()->info("Connected to PostgreSQL");
  g_conn = std::move(conn);
  if (!g_schema_ready) {
    try {
      // A schema failure is logged but does not stop the caller, who still gets the open
      // connection. The flag stays false, so the DDL is tried again on the next new connection or
      // by ensure_schema.
      create_schema(*g_conn);
      g_schema_ready = true;
      logger()->info("auth schema ready (users, magic_tokens, passkeys)");
    } catch (const std::exception& e) {
      logger()->error("Schema creation failed: {}", e.what());
    }
  }
  return *g_conn;
}

// A JSON value read from a JSONB column; text holding JSON is parsed once more.
json parse_column(const pqxx::field& f) {
  if (f.is_null()) return nullptr;
  // Parsing without exceptions marks bad text as discarded, which ends up as null, so callers need
  // only test for the type they expect. The second parse handles a column whose JSON value is
  // itself a string: "[1]" stored in quotes comes back as the array [1].
  auto value = json::parse(f.c_str(), nullptr, false);
  if (value.is_string()) value = json::parse(value.get<std::string>(), nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

// Compact output with UTF-8 left unescaped. Invalid UTF-8 is replaced instead of throwing, so one
// bad byte in a setting cannot make the whole save fail.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<TimePoint> time_column(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  double secs = f.as<double>();
  // The queries select timestamps as epoch seconds in floating point, which avoids parsing date
  // text and time zones here; the fraction is kept as far as the clock's tick allows.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(secs)));
}

// Runs a statement group and reports whether it worked; failures are logged and drop the
// connection.
bool run(const std::string& what, const std::function<void(pqxx::connection&)>& fn) {
  return with_connection(what, fn);
}

}  // namespace

std::string key_prefix(const std::string& key) { return key.substr(0, 8); }

std::string database_url() {
  std::lock_guard<std::recursive_mutex> lock(g_conn_lock);
  // The optional tells "not read yet" from "read and empty", so the environment is consulted once
  // and later changes to it are not seen.
  if (!g_url) g_url = env_or("DATABASE_URL");
  return *g_url;
}

bool has_database() { return !database_url().empty(); }

void set_database_url(const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(g_conn_lock);
  g_url = url;
  g_conn.reset();
  // The other database may lack the tables, so the next connection has to run the DDL again.
  g_schema_ready = false;
}

void reset_connection() {
  std::lock_guard<std::recursive_mutex> lock(g_conn_lock);
  g_conn.reset();
}

bool _get_conn() {
  if (!has_database()) return false;
  std::lock_guard<std::recursive_mutex> lock(g_conn_lock);
  try {
    open_locked();
    return true;
  } catch (const std::exception& e) {
    logger()->error("PostgreSQL connection failed: {}", e.what());
    g_conn.reset();
    return false;
  }
}

// The lock is held from the open until fn returns, so a slow fn holds up every other database call
// in the process. fn must not keep the connection reference, because a later failure destroys the
// object. Nothing is retried here: the caller gets false and decides.
bool with_connection(const std::string& what, const std::function<void(pqxx::connection&)>& fn) {
  if (!has_database()) return false;
  std::lock_guard<std::recursive_mutex> lock(g_conn_lock);
  pqxx::connection* conn = nullptr;
  try {
    conn = &open_locked();
  } catch (const std::exception& e) {
    logger()->error("PostgreSQL connection failed: {}", e.what());
    g_conn.reset();
    return false;
  }
  try {
    fn(*conn);
    return true;
  } catch (const std::exception& e) {
    logger()->error("{}: {}", what, e.what());
    // Dropped whatever the error was, even one that left the connection usable. This way a broken
    // connection is not handed out again, at the price of a reconnect after a plain SQL error.
    g_conn.reset();
    return false;
  }
}

bool ensure_schema() {
  if (!has_database()) return false;
  std::lock_guard<std::recursive_mutex> lock(g_conn_lock);
  try {
    auto& conn = open_locked();
    // Still false when open_locked reused a connection without a schema, or when its own attempt
    // has just failed. This second attempt reports its failure to the caller, and the catch drops
    // the connection.
    if (!g_schema_ready) {
      create_schema(conn);
      g_schema_ready = true;
      logger()->info("auth schema ready (users, magic_tokens, passkeys)");
    }
    return true;
  } catch (const std::exception& e) {
    logger()->error("Schema creation failed: {}", e.what());
    g_conn.reset();
    return false;
  }
}

void init() {
  if (!has_database()) return;
  try {
    if (!ensure_schema()) logger()->warn("Schema init deferred: the database is not reachable");
  } catch (const std::exception& e) {
    logger()->warn("Schema init deferred: {}", e.what());
  }
}

json load_user_config(const std::string& key) {
  if (!has_database()) return json::object();
  json out = json::object();
  bool ok = run("load_user_config failed for " + key_prefix(key), [&](pqxx::connection& conn) {
    // A nontransaction commits each statement as it runs, so no commit call follows here or in the
    // other account functions.
    pqxx::nontransaction tx(conn);
    auto r = tx.exec_params("SELECT config::text FROM user_configs WHERE account_key = $1", key);
    if (!r.empty()) {
      auto value = parse_column(r[0][0]);
      if (value.is_object()) out = std::move(value);
    }
  });
  // An absent row leaves ok true and returns the empty object, which suits a new account. Only a
  // failed read gets here, where an empty object would be mistaken for real settings and could be
  // saved back.
  if (!ok) throw DbError("the account's settings could not be read");
  return out;
}

bool save_user_config(const std::string& key, const json& config) {
  if (!has_database()) {
    logger()->error("Cannot save config - no database connection");
    return false;
  }
  return run("save_user_config failed for " + key_prefix(key), [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // The stored config is replaced as a whole, not merged, so the caller has to pass the full
    // settings. On a new row the template columns take their defaults of an empty list; on an
    // existing row they are left alone.
    tx.exec_params(
        "INSERT INTO user_configs (account_key, config, updated_at) VALUES ($1, $2::jsonb, now()) "
        "ON CONFLICT (account_key) DO UPDATE SET config = EXCLUDED.config, updated_at = now()",
        key, dump(config));
  });
}

bool is_template_column(const std::string& column) {
  return std::any_of(std::begin(kTemplateColumns), std::end(kTemplateColumns),
                     [&](const char* c) { return column == c; });
}

std::optional<json> try_load_user_templates(const std::string& key, const std::string& column) {
  if (!is_template_column(column) || !has_database()) return json::array();
  json out = json::array();
  bool ok = run("load_user_templates failed for " + key_prefix(key) + " (" + column + ")", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // A column name cannot be a bound parameter, so it is joined into the text. The
    // is_template_column check above must therefore stay ahead of this line.
    auto r = tx.exec_params("SELECT " + column + "::text FROM user_configs WHERE account_key = $1", key);
    if (!r.empty()) {
      auto value = parse_column(r[0][0]);
      if (value.is_array()) out = std::move(value);
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

json load_user_templates(const std::string& key, const std::string& column) {
  // Failure and an empty list look the same from here, so a caller that edits the list and saves
  // it back needs the optional form.
  return try_load_user_templates(key, column).value_or(json::array());
}

bool save_user_templates(const std::string& key, const std::string& column, const json& templates) {
  if (!is_template_column(column) || !has_database()) return false;
  return run("save_user_templates failed for " + key_prefix(key) + " (" + column + ")", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // Only the named column and updated_at change on an existing row. Anything but an array is
    // stored as an empty list, so the column keeps the shape that the load expects.
    tx.exec_params("INSERT INTO user_configs (account_key, " + column + ", updated_at) VALUES ($1, $2::jsonb, now()) " +
                       "ON CONFLICT (account_key) DO UPDATE SET " + column + " = EXCLUDED." + column +
                       ", updated_at = now()",
                   key, dump(templates.is_array() ? templates : json::array()));
  });
}

bool set_user_email(const std::string& key, const std::string& email) {
  if (!has_database()) return false;
  std::string normalised;
  auto b = email.find_first_not_of(" \t\r\n");
  auto e = email.find_last_not_of(" \t\r\n");
  if (b != std::string::npos) normalised = email.substr(b, e - b + 1);
  std::transform(normalised.begin(), normalised.end(), normalised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return run("set_user_email failed for " + key_prefix(key), [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    tx.exec_params(
        "INSERT INTO user_configs (account_key, email, first_seen_at) VALUES ($1, $2, now()) "
        "ON CONFLICT (account_key) DO UPDATE SET email = EXCLUDED.email",
        key, normalised);
  });
}

bool mark_setup_complete(const std::string& key) {
  if (!has_database()) return false;
  return run("mark_setup_complete failed for " + key_prefix(key), [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // The IS NULL test keeps the first completion time when this is called again. An UPDATE that
    // matches no row is no error, so true means the statement ran, not that a row changed.
    tx.exec_params(
        "UPDATE user_configs SET setup_completed_at = now() WHERE account_key = $1 AND setup_completed_at IS NULL",
        key);
  });
}

bool mark_first_drop(const std::string& key) {
  if (!has_database()) return false;
  return run("mark_first_drop failed for " + key_prefix(key), [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    tx.exec_params("UPDATE user_configs SET first_drop_at = now() WHERE account_key = $1 AND first_drop_at IS NULL",
                   key);
  });
}

bool record_nudge_sent(const std::string& key, const std::string& nudge_id) {
  if (!has_database()) return false;
  return run("record_nudge_sent failed for " + key_prefix(key) + " (" + nudge_id + ")", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // The id is appended to the JSON array, with COALESCE covering a null column. Repeated ids are
    // not filtered out here; pick_due_nudge reads the list into a set, so they do no harm.
    tx.exec_params(
        "UPDATE user_configs SET nudges_sent = COALESCE(nudges_sent, '[]'::jsonb) || jsonb_build_array($2::text), "
        "last_nudge_at = now() WHERE account_key = $1",
        key, nudge_id);
  });
}

std::string pick_due_nudge(TimePoint now, const std::optional<TimePoint>& first_seen_at,
                           const std::optional<TimePoint>& setup_completed_at,
                           const std::optional<TimePoint>& first_drop_at, const std::vector<std::string>& sent) {
  using namespace std::chrono;
  // The rules are tried in order and one id is returned per call. With setup finished 31 days ago
  // and nothing sent, the result is check_in_7d; once that is recorded, the next call gives
  // check_in_30d. The limits are inclusive, so exactly 24 hours is enough for setup_24h. Until the
  // caller records an id as sent, the same one keeps coming back.
  std::set<std::string> done(sent.begin(), sent.end());
  if (!done.count("setup_24h") && first_seen_at && !setup_completed_at && now - *first_seen_at >= hours(24)) {
    return "setup_24h";
  }
  if (!done.count("check_in_7d") && setup_completed_at && now - *setup_completed_at >= hours(24 * 7)) {
    return "check_in_7d";
  }
  if (!done.count("check_in_30d") && setup_completed_at && now - *setup_completed_at >= hours(24 * 30)) {
    return "check_in_30d";
  }
  if (!done.count("milestone_first_drop") && first_drop_at) return "milestone_first_drop";
  return "";
}

std::vector<DueNudge> find_due_onboarding_nudges() {
  std::vector<DueNudge> out;
  if (!has_database()) return out;
  // Read once before the query, so all accounts in a pass are judged against the same moment.
  auto now = clock().now();
  std::vector<DueNudge> due;
  bool ok = run("find_due_onboarding_nudges failed", [&](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    auto r = tx.exec(
        "SELECT account_key, email, extract(epoch from first_seen_at)::float8, "
        "extract(epoch from setup_completed_at)::float8, extract(epoch from first_drop_at)::float8, "
        "nudges_sent::text FROM user_configs WHERE email IS NOT NULL AND email <> ''");
    for (const auto& row : r) {
      DueNudge n;
      n.account_key = row[0].c_str();
      n.email = row[1].c_str();
      n.first_seen_at = time_column(row[2]);
      n.setup_completed_at = time_column(row[3]);
      n.first_drop_at = time_column(row[4]);
      auto sent = parse_column(row[5]);
      // A null or malformed list counts as nothing sent, and entries that are not strings are
      // skipped.
      if (sent.is_array()) {
        for (const auto& id : sent) {
          if (id.is_string()) n.nudges_sent.push_back(id.get<std::string>());
        }
      }
      // The rules run here and not in SQL, so pick_due_nudge stays a plain function of its
      // arguments. Rows with no nudge due are dropped.
      n.nudge_id = pick_due_nudge(now, n.first_seen_at, n.setup_completed_at, n.first_drop_at, n.nudges_sent);
      if (!n.nudge_id.empty()) due.push_back(std::move(n));
    }
  });
  // A store that cannot be read is a failure of the pass, not a pass with nothing due.
  if (!ok) throw std::runtime_error("the account store could not be read");
  out = std::move(due);
  return out;
}

}  // namespace tovrane::shared::db
