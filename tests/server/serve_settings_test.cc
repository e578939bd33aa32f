// The settings of "tavoren-backend serve": what each option becomes, and the
// command lines refused before anything is opened or bound.

#include "serve_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavoren::server::cli {
namespace {

using Args = std::vector<std::string>;

// The arguments of a plain-HTTP server on loopback, then `more`.
Args plain(Args more = {}) {
  Args args = {"--store", "sqlite:/tmp/store.db", "--listen", "127.0.0.1:0", "--plain-http"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The message of the UsageError that `args` get, or a failure.
std::string refusal(const Args& args) {
  try {
    read_serve_settings(args);
  } catch (const UsageError& e) {
    return e.what();
  }
  ADD_FAILURE() << "accepted";
  return "";
}

TEST(ServeSettingsTest, OptionsBecomeTheServersSettingsWithTheirDefaults) {
  const ServeSettings defaults = read_serve_settings(plain());
  EXPECT_FALSE(defaults.help);
  EXPECT_EQ(defaults.log_level, log::Level::info);
  EXPECT_EQ(defaults.store, "sqlite:/tmp/store.db");
  EXPECT_EQ(defaults.store_settings.log_limit_bytes, std::int64_t{1} << 30);
  EXPECT_EQ(defaults.store_settings.port_range, std::make_pair(30000, 32767));
  EXPECT_EQ(defaults.store_settings.assign_batch, 1);
  EXPECT_EQ(defaults.store_settings.fleet.unresponsive_after, std::chrono::seconds(90));
  EXPECT_EQ(defaults.store_settings.fleet.lost_after, std::chrono::seconds(300));
  EXPECT_EQ(defaults.store_settings.fleet.requeue_lost, 1);
  EXPECT_EQ(defaults.store_settings.fleet.min_poll_interval, std::chrono::seconds(1));
  EXPECT_TRUE(defaults.server.plain_http);
  EXPECT_EQ(defaults.server.address, "127.0.0.1");
  EXPECT_EQ(defaults.server.port, 0);
  ASSERT_TRUE(defaults.metrics_address.has_value());
  EXPECT_EQ(defaults.metrics_address->host, "127.0.0.1");
  EXPECT_EQ(defaults.metrics_address->port, 9465);
  EXPECT_FALSE(defaults.master_key_file.has_value());
  EXPECT_FALSE(defaults.previous_master_key_file.has_value());

  // Given twice, the last value counts; "--name=value" is the same.
  const ServeSettings given = read_serve_settings({"--store",
                                                   "postgresql://db.example/queue",
                                                   "--listen",
                                                   "[::1]:8443",
                                                   "--tls-cert",
                                                   "chain.pem",
                                                   "--tls-key",
                                                   "key.pem",
                                                   "--log-level=debug",
                                                   "--log-limit",
                                                   "10",
                                                   "--log-limit",
                                                   "2048",
                                                   "--port-range",
                                                   "40000-40010",
                                                   "--assign-batch",
                                                   "1000",
                                                   "--unresponsive-after",
                                                   "20",
                                                   "--lost-after",
                                                   "60",
                                                   "--requeue-lost",
                                                   "0",
                                                   "--max-in-flight",
                                                   "3",
                                                   "--metrics-listen",
                                                   "",
                                                   "--master-key-file",
                                                   "master.key",
                                                   "--previous-master-key-file",
                                                   "previous.key"});
  EXPECT_EQ(given.log_level, log::Level::debug);
  EXPECT_EQ(given.store, "postgresql://db.example/queue");
  EXPECT_EQ(given.store_settings.log_limit_bytes, 2048);
  EXPECT_EQ(given.store_settings.port_range, std::make_pair(40000, 40010));
  EXPECT_EQ(given.store_settings.assign_batch, 1000);
  EXPECT_EQ(given.store_settings.fleet.unresponsive_after, std::chrono::seconds(20));
  EXPECT_EQ(given.store_settings.fleet.lost_after, std::chrono::seconds(60));
  EXPECT_EQ(given.store_settings.fleet.requeue_lost, 0);
  EXPECT_EQ(given.address.host, "::1");
  EXPECT_EQ(given.address.port, 8443);
  EXPECT_EQ(format_host(given.address.host), "[::1]");
  EXPECT_FALSE(given.server.plain_http);
  EXPECT_EQ(given.server.certificate_chain_file, "chain.pem");
  EXPECT_EQ(given.server.private_key_file, "key.pem");
  EXPECT_EQ(given.server.limits.max_in_flight, 3u);
  EXPECT_FALSE(given.metrics_address.has_value()) << "an empty --metrics-listen serves nothing";
  EXPECT_EQ(given.master_key_file, "master.key");
  EXPECT_EQ(given.previous_master_key_file, "previous.key");

  // Plain HTTP is allowed on every loopback address, IPv6 included.
  EXPECT_TRUE(read_serve_settings({"--store", "sqlite:s.db", "--listen", "[::1]:0", "--plain-http"})
                  .server.plain_http);
  EXPECT_TRUE(
      read_serve_settings({"--store", "sqlite:s.db", "--listen", "127.0.0.2:0", "--plain-http"})
          .server.plain_http);
}

TEST(ServeSettingsTest, HelpIsAnsweredWithoutCheckingTheOtherOptions) {
  EXPECT_TRUE(read_serve_settings({"--log-level", "loud", "--help"}).help);
  EXPECT_TRUE(read_serve_settings({"-h"}).help);
}

TEST(ServeSettingsTest, MalformedOrInconsistentOptionsAreRefusedWithTheirReason) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {plain({"extra"}), "Unexpected argument extra"},
      {plain({"--log-level", "loud"}), "--log-level takes debug, info, warning or error"},
      {plain({"--log-level", ""}), "--log-level takes debug, info, warning or error"},
      {{"--listen", "127.0.0.1:0", "--plain-http"}, "--store is required"},
      {plain({"--store", "sqlite:"}), "--store takes sqlite:PATH or postgresql://HOST/DATABASE"},
      {plain({"--log-limit", "0"}), "--log-limit must be positive"},
      {plain({"--log-limit", "12k"}), "--log-limit is not a number: 12k"},
      {plain({"--port-range", "30000"}), "--port-range takes LOW-HIGH"},
      {plain({"--port-range", "x-40000"}), "The low end of --port-range is not a number: x"},
      {plain({"--port-range", "30000-"}), "The high end of --port-range is not a number: "},
      {plain({"--port-range", "0-100"}), "--port-range is out of range"},
      {plain({"--port-range", "1-65536"}), "--port-range is out of range"},
      {plain({"--port-range", "40000-30000"}), "--port-range is out of range"},
      {plain({"--assign-batch", "0"}), "--assign-batch takes 1 to 1000"},
      {plain({"--lost-after", "90"}), "--lost-after must be longer than --unresponsive-after"},
      {plain({"--unresponsive-after", "0"}), "--unresponsive-after takes 1 to 604800 seconds"},
      {plain({"--requeue-lost", "-1"}), "--requeue-lost takes 0 to 1000"},
      {{"--store", "sqlite:s.db", "--plain-http"}, "--listen is required"},
      {plain({"--listen", "8443"}), "--listen takes HOST:PORT"},
      {plain({"--listen", ":8443"}), "--listen takes HOST:PORT"},
      {plain({"--listen", "127.0.0.1:65536"}), "The port of --listen is out of range"},
      {plain({"--listen", "127.0.0.1:-1"}), "The port of --listen is out of range"},
      {plain({"--listen", "127.0.0.1:http"}), "The port of --listen is not a number: http"},
      {plain({"--listen", "[::]:0"}),
       "--plain-http is refused on a non-loopback address: serve TLS instead"},
      {plain({"--tls-cert", "chain.pem"}), "--plain-http takes no --tls-cert or --tls-key"},
      {plain({"--tls-key", "key.pem"}), "--plain-http takes no --tls-cert or --tls-key"},
      {{"--store", "sqlite:s.db", "--listen", "0.0.0.0:8443", "--tls-key", "key.pem"},
       "--tls-cert is required"},
      {{"--store", "sqlite:s.db", "--listen", "0.0.0.0:8443", "--tls-cert", "chain.pem"},
       "--tls-key is required"},
      {plain({"--max-in-flight", "0"}), "--max-in-flight must be positive"},
      {plain({"--no-such-option"}), "Unknown option --no-such-option"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(refusal(args), message) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(refusal(plain({"--metrics-listen", "nowhere"})).rfind("--metrics-listen: ", 0), 0u);
}

TEST(ServeSettingsTest, TheFirstProblemInTheFixedOrderIsTheOneReported) {
  // The log level is read before the store, the store before the listening
  // address, the address before TLS.
  EXPECT_EQ(refusal({"--log-level", "loud", "--store", "sqlite:"}),
            "--log-level takes debug, info, warning or error");
  EXPECT_EQ(refusal({"--store", "sqlite:", "--listen", "8443"}),
            "--store takes sqlite:PATH or postgresql://HOST/DATABASE");
  EXPECT_EQ(refusal({"--store", "sqlite:s.db", "--listen", "8443", "--plain-http"}),
            "--listen takes HOST:PORT");
}

TEST(ServeSettingsTest, AMistypedStoreUrlIsNeverEchoed) {
  // A URL with a password in it, misspelt: the message must not repeat it.
  const std::string message =
      refusal(plain({"--store", "postgresq://queue:hunter2-secret@db.example/queue"}));
  EXPECT_EQ(message, "--store takes sqlite:PATH or postgresql://HOST/DATABASE");
  EXPECT_EQ(message.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tavoren::server::cli
