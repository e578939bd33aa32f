// What the PostgreSQL store adds to the answers it shares with the SQLite
// store (those are tested through tests/stores/suite): several stores (as
// several servers) on one database, its schema versions, its credentials,
// its time limits and its recovery from lost connections.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_test_store.h"
#include "schema_columns.h"
#include "tavoren/common/errors.h"
#include "tavoren/postgres_store.h"
#include "test_support.h"

namespace tavoren {
namespace {

using backend::PgBackendOptions;
using backend::PgScaling;

Json record(const std::string& user = "user-1") {
  Json r = Json::object();
  r["action"] = "data_split";
  r["actionDetails"] = Json{{"gpuRequired", false}};
  r["_idUser"] = user;
  return r;
}

// A connection of the test's own, for what the store must survive.
class Raw {
 public:
  Raw() : connection_(PQconnectdb("connect_timeout=5")) {
    PQsetNoticeProcessor(
        connection_, [](void*, const char*) {}, nullptr);
  }
  ~Raw() { PQfinish(connection_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void exec(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const std::string error = PQerrorMessage(connection_);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + error);
    }
  }

 private:
  PGconn* connection_;
};

class PgStoreTest : public ::testing::Test {
 protected:
  // Takes the schema back to version 5: no owners of model secrets (the
  // platform's defaults kept), no transport keys, no nonces, no count of
  // the reports' bytes.
  void back_to_version_five(Raw& raw) {
    const std::string s = schema();
    raw.exec("DROP TABLE " + s + ".transport_keys, " + s + ".request_nonces, " + s +
             ".machine_samples");
    raw.exec("ALTER TABLE " + s + ".actions DROP COLUMN gpu_memory_mib");
    raw.exec("ALTER TABLE " + s + ".machines DROP COLUMN gpu_free_max_mib, DROP COLUMN " +
             "gpu_free_sum_mib, DROP COLUMN gpu_total, DROP COLUMN gpu_healthy, DROP COLUMN " +
             "held_at_most");
    raw.exec("ALTER TABLE " + s + ".access_keys DROP CONSTRAINT access_keys_role_check");
    raw.exec("ALTER TABLE " + s + ".access_keys ADD CONSTRAINT access_keys_role_check " +
             "CHECK (role IN ('instance', 'operator'))");
    raw.exec("DELETE FROM " + s + ".model_secrets WHERE owner <> ''");
    raw.exec("ALTER TABLE " + s + ".model_secrets DROP CONSTRAINT model_secrets_pkey");
    raw.exec("ALTER TABLE " + s + ".model_secrets DROP COLUMN owner");
    raw.exec("ALTER TABLE " + s + ".model_secrets ADD PRIMARY KEY (name)");
    raw.exec("ALTER TABLE " + s + ".actions DROP COLUMN report_bytes");
  }

  // A migrated, empty store's options (their own schema).
  PgBackendOptions options(const std::string& instance = "") {
    backend::LocalBackendOptions local;
    local.database = dir_.path() / "store";
    local.instance_id = instance;
    return testing::pg_options_for(local);
  }
  std::string schema() { return testing::pg_schema_for(dir_.path() / "store"); }

  testing::TempDir dir_;
};

TEST_F(PgStoreTest, EveryTableHoldsExactlyTheListedColumns) {
  { PgScaling store(options()); }
  // The migrations' own bookkeeping is not one of the store's tables.
  const std::string joined =
      testing::pg_query_text(dir_.path() / "store",
                             "SELECT string_agg(table_name || '.' || column_name, ',') FROM "
                             "information_schema.columns WHERE table_schema = current_schema() "
                             "AND table_name <> 'schema_version'");
  EXPECT_EQ(testing::column_set(joined), testing::listed_columns());
}

TEST_F(PgStoreTest, StoresOfSeveralServersHandOutEveryActionExactlyOnceOldestFirst) {
  PgBackendOptions shared = options();
  // Each agent may hold the whole queue: the race is the point here.
  shared.fleet.default_max_actions = 100;
  // Two stores with pools of their own stand for two servers.
  PgScaling first(shared);
  PgScaling second(shared);
  constexpr int kActions = 60;
  std::vector<std::string> submitted;
  for (int i = 0; i < kActions; ++i) submitted.push_back(first.submit(record()));

  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::thread> agents;
  for (int agent = 0; agent < 6; ++agent) {
    agents.emplace_back([&, agent] {
      PgScaling& server = agent % 2 == 0 ? first : second;
      auto view = server.for_instance("instance-" + std::to_string(agent));
      while (true) {
        const backend::Result result = view->assign_jobs(false);
        ASSERT_FALSE(result.has_error()) << *result.error;
        if (result.data.empty()) return;
        std::lock_guard lock(mutex);
        for (const Json& action : result.data) received.push_back(action.at("_id"));
      }
    });
  }
  for (std::thread& agent : agents) agent.join();
  ASSERT_EQ(received.size(), submitted.size());
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()),
            std::set<std::string>(submitted.begin(), submitted.end()));

  // One agent alone takes the queue in submission order.
  const std::string a = first.submit(record());
  const std::string b = first.submit(record());
  auto alone = second.for_instance("alone");
  EXPECT_EQ(alone->assign_jobs(false).data.at(0).at("_id"), a);
  EXPECT_EQ(alone->assign_jobs(false).data.at(0).at("_id"), b);
}

TEST_F(PgStoreTest, AWriteUnderOneKeyIsDoneOnceAcrossServers) {
  const PgBackendOptions shared = options();
  PgScaling first(shared);
  PgScaling second(shared);
  const backend::WriteOnce once{"caller", "key-1", "hash", std::chrono::hours(1), {}};
  // The kept answer is looked for with the write's first statement: a
  // repeat gets no further than that statement.
  std::atomic<int> past_first_statement{0};
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      PgScaling& server = i % 2 == 0 ? first : second;
      answers[static_cast<std::size_t>(i)] = server
                                                 .write_once(once,
                                                             [&] {
                                                               server.list();
                                                               ++past_first_statement;
                                                               return server.submit(record());
                                                             })
                                                 .answer;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(past_first_statement.load(), 1);
  EXPECT_EQ(first.list().size(), 1u);
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());

  // A write that throws keeps neither its rows nor an answer.
  const backend::WriteOnce failing{"caller", "key-2", "hash", std::chrono::hours(1), {}};
  EXPECT_THROW(first.write_once(failing,
                                [&]() -> std::string {
                                  first.submit(record());
                                  throw ValueError("refused after writing");
                                }),
               ValueError);
  EXPECT_EQ(first.list().size(), 1u);
  EXPECT_FALSE(second.recorded_answer("caller", "key-2").has_value());
}

// A repeat's write is cut short at its first statement, or undone at its
// end when it made none but deferred ones; a write made inside another has
// a kept answer of its own, which never stands in for the outer one's.
TEST_F(PgStoreTest, ARepeatedWriteIsUndoneWhereverItsKeptAnswerIsFound) {
  PgScaling store(options());
  auto once = [](const std::string& key) {
    return backend::WriteOnce{"caller", key, "hash", std::chrono::hours(1), {}};
  };
  store.set_data_processing_image("first/image:1");
  const std::string first =
      store.write_once(once("k1"), [&] { return store.submit(record()); }).answer;
  int finished = 0;
  // Cut short at its first statement.
  const backend::RecordedAnswer again = store.write_once(once("k1"), [&] {
    std::string id = store.submit(record());
    ++finished;
    return id;
  });
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.answer, first);
  EXPECT_EQ(finished, 0) << "a repeat ran past its first statement";
  EXPECT_EQ(store.list().size(), 1u);
  // Only deferred statements: the write returns, and is undone.
  const backend::RecordedAnswer deferred_only = store.write_once(once("k1"), [&] {
    store.set_data_processing_image("second/image:2");
    return std::string("set");
  });
  EXPECT_TRUE(deferred_only.repeated);
  EXPECT_EQ(deferred_only.answer, first);
  EXPECT_EQ(store.get_data_processing_image(), "first/image:1") << "the repeat's write was kept";
  // No statement at all: the kept answer stays as it was.
  EXPECT_EQ(store.write_once(once("k1"), [] { return std::string("no store call"); }).answer,
            first);
  EXPECT_EQ(store.recorded_answer("caller", "k1")->answer, first);

  // An inner write repeated: its own kept answer, the outer write goes on.
  store.write_once(once("inner"), [] { return std::string("inner answer"); });
  const backend::RecordedAnswer outer = store.write_once(once("outer"), [&] {
    const backend::RecordedAnswer inner =
        store.write_once(once("inner"), [] { return std::string("inner again"); });
    EXPECT_TRUE(inner.repeated);
    return "outer after " + inner.answer;
  });
  EXPECT_FALSE(outer.repeated);
  EXPECT_EQ(outer.answer, "outer after inner answer");
  EXPECT_EQ(store.recorded_answer("caller", "outer")->answer, "outer after inner answer");
}

TEST_F(PgStoreTest, ARefusalThrownInsideAWriteUndoesItsPartAndIsTheAnswerKept) {
  PgScaling store(options());
  const std::string kept_id = store.submit(record());
  auto once = [](const std::string& key) {
    return backend::WriteOnce{"caller", key, "hash", std::chrono::hours(1), {}};
  };
  // As the server does: a refusal thrown by the store inside the write is
  // caught and becomes the answer; what the refused part wrote is undone,
  // what the write did besides is kept.
  const backend::RecordedAnswer refused = store.write_once(once("outer"), [&]() -> std::string {
    std::string answer = "not refused";
    try {
      store.write_once(once("inner"), [&]() -> std::string {
        store.submit(record());
        throw ValueError("refused after writing");
      });
    } catch (const ValueError& e) {
      answer = e.what();
    }
    EXPECT_FALSE(
        store.update_action(Json{{"id", kept_id}, {"status", "after the refusal"}}).has_error());
    return answer;
  });
  EXPECT_EQ(refused.answer, "refused after writing");
  EXPECT_FALSE(refused.repeated);
  EXPECT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.get_action_details(kept_id).data.at("status"), "after the refusal");
  // The update was made once, whatever it took to keep the refusal.
  EXPECT_EQ(store.show(kept_id).at("history").size(), 2u);
  EXPECT_FALSE(store.recorded_answer("caller", "inner").has_value());
  EXPECT_EQ(store.write_once(once("outer"), [] { return std::string("again"); }).answer,
            "refused after writing");

  // A store call that refuses by throwing, without having written.
  auto view = store.for_instance("instance-a");
  const backend::RecordedAnswer unknown = store.write_once(once("exit"), [&]() -> std::string {
    try {
      view->record_exit("0123456789abcdef01234567", 0);
    } catch (const KeyError&) {
      return "unknown action";
    }
    return "recorded";
  });
  EXPECT_EQ(unknown.answer, "unknown action");
  EXPECT_EQ(store.recorded_answer("caller", "exit")->answer, "unknown action");
}

TEST_F(PgStoreTest, ExpiredAnswersGiveWayAndAreSweptByTheNextAnswerKept) {
  PgBackendOptions swept_at_every_write = options();
  swept_at_every_write.sweep_every = std::chrono::milliseconds(0);
  PgScaling store(swept_at_every_write);
  const std::filesystem::path database = dir_.path() / "store";
  auto kept_rows = [&] { return testing::pg_count_rows(database, "write_answers"); };
  const auto expired = std::chrono::seconds(0);
  store.record_answer("caller", "old-0", "h", "gone", expired);
  EXPECT_EQ(kept_rows(), 1);
  EXPECT_FALSE(store.recorded_answer("caller", "old-0").has_value());
  // The next answer kept purges the expired one.
  store.record_answer("caller", "old-1", "h", "gone", expired);
  EXPECT_EQ(kept_rows(), 1);
  // An expired answer of the same key is replaced by the new first answer,
  // by the statement that purges.
  EXPECT_EQ(store.record_answer("caller", "old-1", "h2", "new").answer, "new");
  EXPECT_EQ(kept_rows(), 1);
  EXPECT_EQ(store.recorded_answer("caller", "old-1")->answer, "new");
  // Live answers stay.
  store.record_answer("caller", "live", "h", "kept");
  EXPECT_EQ(kept_rows(), 2);
  EXPECT_EQ(store.record_answer("caller", "old-1", "h3", "third").answer, "new");
}

TEST_F(PgStoreTest, OnlyACurrentSchemaIsServedAndANewerOneIsNeverMigrated) {
  PgBackendOptions fresh;
  fresh.conninfo = testing::kPgTestConninfo;
  fresh.schema = schema();
  // Unmigrated: refused with the advice to migrate.
  try {
    PgScaling store(fresh);
    ADD_FAILURE() << "an unmigrated schema was served";
  } catch (const backend::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("migrate"), std::string::npos) << e.what();
  }
  const PgBackendOptions migrated = options();
  EXPECT_EQ(PgScaling::migrate(migrated), PgScaling::schema_version());
  PgScaling served(migrated);
  const std::string id = served.submit(record());

  Raw raw;
  raw.exec("UPDATE " + schema() + ".schema_version SET version = 99");
  EXPECT_THROW(PgScaling::migrate(migrated), backend::DatabaseError);
  EXPECT_THROW(PgScaling{migrated}, backend::DatabaseError);
  raw.exec("UPDATE " + schema() +
           ".schema_version SET version = " + std::to_string(PgScaling::schema_version()));
  EXPECT_EQ(served.get_action_details(id).data.at("_id"), id);

  // A schema holding another program's tables is left alone.
  const std::string foreign = schema() + "_foreign";
  raw.exec("CREATE SCHEMA " + foreign + "; CREATE TABLE " + foreign + ".t (x int)");
  PgBackendOptions other = migrated;
  other.schema = foreign;
  EXPECT_THROW(PgScaling::migrate(other), backend::DatabaseError);
  raw.exec("DROP SCHEMA " + foreign + " CASCADE");
}

TEST_F(PgStoreTest, AStoreOfThePreviousSchemaGainsTheLogMarksAndKeepsItsLog) {
  const PgBackendOptions migrated = options();
  std::string id;
  {
    PgScaling store(migrated);
    id = store.submit(record());
    auto agent = store.for_instance("instance-1");
    ASSERT_EQ(agent->assign_jobs(false).data.size(), 1u);
    ASSERT_FALSE(
        agent
            ->update_action_docker_logs(Json{{"action_record_id", id}, {"log_content", "before\n"}})
            .has_error_set());
  }
  // Version 1 kept no place of the agent's pieces, no machines and no
  // attempts, one log per action, and no nonces.
  Raw raw;
  back_to_version_five(raw);
  raw.exec("ALTER TABLE " + schema() + ".log_pieces DROP CONSTRAINT log_pieces_pkey");
  raw.exec("ALTER TABLE " + schema() + ".log_pieces DROP COLUMN attempt");
  raw.exec("ALTER TABLE " + schema() + ".log_pieces ADD PRIMARY KEY (action_id, start_offset)");
  raw.exec("DROP TABLE " + schema() + ".attempts, " + schema() + ".machines");
  raw.exec("DROP INDEX " + schema() + ".actions_live_by_instance");
  raw.exec("ALTER TABLE " + schema() +
           ".actions DROP COLUMN log_stream, DROP COLUMN log_stream_end, DROP COLUMN attempt, "
           "DROP COLUMN requeues, DROP COLUMN end_cause, DROP COLUMN scale_down_cause");
  raw.exec("UPDATE " + schema() + ".schema_version SET version = 1");
  EXPECT_THROW(PgScaling{migrated}, backend::DatabaseError);
  EXPECT_EQ(PgScaling::migrate(migrated), 1);

  PgScaling store(migrated);
  auto agent = store.for_instance("instance-1");
  const Json placed = Json{{"action_record_id", id},
                           {"log_content", "after\n"},
                           {"log_stream", "s"},
                           {"log_start_offset", 7},
                           {"log_end_offset", 13}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(agent->update_action_docker_logs(placed).has_error_set());
  }
  EXPECT_EQ(store.logs(id).content, "before\nafter\n");
  EXPECT_EQ(store.show(id)["logBytes"], 13);
  // The action assigned before counts as its first attempt.
  EXPECT_EQ(store.show(id)["attempt"], 1);
  EXPECT_EQ(store.held_attempt(id, "instance-1"), 1);
}

// Version 5 keeps every attempt's pieces in one table under its number: a
// store of version 4 keeps the log of an earlier attempt and the current
// one's.
TEST_F(PgStoreTest, AStoreOfVersionFourKeepsTheLogOfEachAttempt) {
  const PgBackendOptions now = options();
  PgBackendOptions later = now;
  later.fleet.clock_offset = std::chrono::seconds(301);
  const auto piece = [](const std::string& id, const std::string& content, int attempt) {
    return Json{{"action_record_id", id}, {"log_content", content}, {"attempt", attempt}};
  };
  std::string id;
  {
    PgScaling store(now);
    id = store.submit(record());
    auto first = store.for_instance("box-a");
    ASSERT_EQ(first->assign_jobs(false).data.size(), 1u);
    ASSERT_FALSE(first->update_action_docker_logs(piece(id, "one\n", 1)).has_error_set());
  }
  {
    PgScaling store(later);
    ASSERT_EQ(store.sweep_machines().requeued, 1);
    auto second = store.for_instance("box-b");
    ASSERT_EQ(second->assign_jobs(false).data.size(), 1u);
    ASSERT_FALSE(second->update_action_docker_logs(piece(id, "two\n", 2)).has_error_set());
  }
  // Version 4 kept the pieces of earlier attempts apart, and no nonces.
  const std::string s = schema();
  Raw raw;
  back_to_version_five(raw);
  raw.exec("CREATE TABLE " + s + ".attempt_logs (action_id TEXT NOT NULL REFERENCES " + s +
           ".actions (id), attempt INTEGER NOT NULL, start_offset BIGINT NOT NULL, content BYTEA "
           "NOT NULL, PRIMARY KEY (action_id, attempt, start_offset))");
  raw.exec("INSERT INTO " + s + ".attempt_logs SELECT action_id, attempt, start_offset, content " +
           "FROM " + s + ".log_pieces WHERE attempt = 1");
  raw.exec("DELETE FROM " + s + ".log_pieces WHERE attempt = 1");
  raw.exec("ALTER TABLE " + s + ".log_pieces DROP CONSTRAINT log_pieces_pkey");
  raw.exec("ALTER TABLE " + s + ".log_pieces DROP COLUMN attempt");
  raw.exec("ALTER TABLE " + s + ".log_pieces ADD PRIMARY KEY (action_id, start_offset)");
  raw.exec("UPDATE " + s + ".schema_version SET version = 4");
  EXPECT_EQ(PgScaling::migrate(now), 4);

  PgScaling store(later);
  EXPECT_EQ(store.attempt_log(id, 1).content, "one\n");
  EXPECT_EQ(store.attempt_log(id, 2).content, "two\n");
  ASSERT_FALSE(store.for_instance("box-b")
                   ->update_action_docker_logs(piece(id, "more\n", 2))
                   .has_error_set());
  EXPECT_EQ(store.logs(id).content, "two\nmore\n");
}

TEST_F(PgStoreTest, ConnectionStringsWithAPasswordOrABadSchemaAreRefusedUnshown) {
  PgBackendOptions given = options();
  for (const std::string conninfo :
       {"postgresql://tavoren:hunter2secret@127.0.0.1/postgres", "password=hunter2secret"}) {
    given.conninfo = conninfo;
    try {
      PgScaling store(given);
      ADD_FAILURE() << "a password was accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2secret"), std::string::npos) << e.what();
    }
  }
  given.conninfo = testing::kPgTestConninfo;
  given.schema = "x; DROP TABLE actions";
  EXPECT_THROW(PgScaling::migrate(given), ValueError);
}

TEST_F(PgStoreTest, ALockHeldBeyondTheStatementLimitFailsTheCallWithoutWriting) {
  PgBackendOptions limited = options();
  limited.statement_timeout = std::chrono::milliseconds(300);
  PgScaling store(limited);
  const std::string id = store.submit(record());
  Raw holder;
  holder.exec("BEGIN");
  holder.exec("SELECT 1 FROM " + schema() + ".actions WHERE id = '" + id + "' FOR UPDATE");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(store.update_action(Json{{"id", id}, {"status", "running"}}),
               backend::DatabaseError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  holder.exec("ROLLBACK");
  EXPECT_EQ(store.get_action_details(id).data.at("status"), "queued");
  EXPECT_EQ(store.show(id).at("history").size(), 1u);
}

// A database of the test's own: its connections can be cut without cutting
// those of the tests that run beside it on the same server.
class OwnDatabase {
 public:
  OwnDatabase() : name_("tavoren_cut_" + std::to_string(::getpid())) {
    Raw().exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    Raw().exec("CREATE DATABASE " + name_);
  }
  ~OwnDatabase() {
    try {
      Raw().exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // Left for the next run, which drops it first.
    }
  }
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;
  const std::string& name() const { return name_; }
  // Cuts every connection of the store to the database; fails when there
  // was none to cut.
  void cut_connections(Raw& raw, bool wait) const {
    raw.exec(std::string("DO $$ BEGIN IF (SELECT count(*) FILTER (WHERE pg_terminate_backend(pid") +
             (wait ? ", 5000" : "") + ")) FROM pg_stat_activity WHERE datname = '" + name_ +
             "' AND application_name = 'tavoren-backend') = 0 THEN "
             "RAISE EXCEPTION 'no connection to cut'; END IF; END $$");
  }

 private:
  std::string name_;
};

TEST_F(PgStoreTest, ConnectionsLostToTheServerAreReplacedOnTheNextCall) {
  OwnDatabase database;
  PgBackendOptions own = options();
  own.conninfo = "postgresql:///" + database.name();
  PgScaling::migrate(own);
  PgScaling store(own);
  const std::string id = store.submit(record());
  // Several idle connections in the pool, then every one of them cut off
  // (as a restart of the server does).
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] { EXPECT_FALSE(store.get_action_details(id).has_error()); });
  }
  for (std::thread& reader : readers) reader.join();
  Raw raw;
  database.cut_connections(raw, false);
  EXPECT_EQ(store.get_action_details(id).data.at("_id"), id);
  EXPECT_FALSE(store.update_action(Json{{"id", id}, {"status", "running"}}).has_error());
  EXPECT_EQ(store.get_action_details(id).data.at("status"), "running");

  // A write as the first call after the cut: its transaction finds out on
  // its first round trip, which committed nothing, and is made once on a
  // new connection.
  database.cut_connections(raw, true);
  EXPECT_FALSE(store.update_action(Json{{"id", id}, {"status", "finished"}}).has_error());
  EXPECT_EQ(store.get_action_details(id).data.at("status"), "finished");
  EXPECT_EQ(store.show(id).at("history").size(), 3u);
}

}  // namespace
}  // namespace tavoren
