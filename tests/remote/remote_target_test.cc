// Where an s3:// URL is fetched from, with what settings, and what
// messages call a URL.
#include "remote/remote_target.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "remote/remote_tunables.h"

namespace vesk {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UrlLabel, DropsQueryFragmentAndUserInfo) {
  EXPECT_EQ(url_label("https://u:secret@host:8/a/b?X-Amz-Signature=s#f"), "https://host:8/a/b");
  EXPECT_EQ(url_label("http://host?sig"), "http://host");
  EXPECT_EQ(url_label("s3://bucket/key"), "s3://bucket/key");
  EXPECT_TRUE(is_remote_url("HTTPS://x/y"));
  EXPECT_FALSE(is_remote_url("/tmp/s3://x"));
}

TEST(ResolveTarget, PlainAndPresignedUrlsAreFetchedAsGivenAndNeverSigned) {
  auto t = resolve_remote_target("https://h/k?X-Amz-Signature=s",
                                 env_of({{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "https://h/k?X-Amz-Signature=s");
  EXPECT_EQ(t->label, "https://h/k");
  EXPECT_TRUE(t->sigv4.empty());
  EXPECT_FALSE(resolve_remote_target("ftp://h/k", env_of({})));
}

TEST(ResolveTarget, S3AddressingFollowsEndpointAndStyle) {
  auto aws = resolve_remote_target("s3://bkt/dir/a b+c", env_of({{"AWS_REGION", "eu-west-1"}}));
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->url, "https://bkt.s3.eu-west-1.amazonaws.com/dir/a%20b%2Bc");
  EXPECT_TRUE(aws->sigv4.empty());  // no credentials: anonymous

  auto local = resolve_remote_target("s3://bkt/k", env_of({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"},
                                                           {"AWS_ACCESS_KEY_ID", "a"},
                                                           {"AWS_SECRET_ACCESS_KEY", "b"},
                                                           {"AWS_DEFAULT_REGION", "r1"}}));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->url, "http://127.0.0.1:9000/bkt/k");
  EXPECT_EQ(local->sigv4, "aws:amz:r1:s3");
  auto virtual_host = resolve_remote_target(
      "s3://bkt/k", env_of({{"AWS_ENDPOINT_URL_S3", "https://store.example"}, {"VESK_S3_ADDRESSING_STYLE", "virtual"}}));
  EXPECT_EQ(virtual_host->url, "https://bkt.store.example/k");
  EXPECT_FALSE(resolve_remote_target("s3://bkt", env_of({})));
  EXPECT_FALSE(resolve_remote_target("s3://bkt/k?versionId=1", env_of({})));
}

TEST(S3Settings, ProfileFilesAfterTheEnvironment) {
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/creds") << "[default]\naws_access_key_id = d\naws_secret_access_key = ds\n"
                                   "[p]\naws_access_key_id = pk\naws_secret_access_key = ps\naws_session_token = t\n";
  std::ofstream(dir + "/config") << "[profile p]\nregion = ap-south-1\n";
  auto s = s3_settings(env_of({{"AWS_SHARED_CREDENTIALS_FILE", dir + "/creds"},
                               {"AWS_CONFIG_FILE", dir + "/config"},
                               {"AWS_PROFILE", "p"}}));
  ASSERT_TRUE(s.credentials);
  EXPECT_EQ(s.credentials->access_key, "pk");
  EXPECT_EQ(s.credentials->session_token, "t");
  EXPECT_EQ(s.region, "ap-south-1");
  auto env_wins = s3_settings(env_of({{"AWS_SHARED_CREDENTIALS_FILE", dir + "/creds"},
                                      {"AWS_ACCESS_KEY_ID", "ek"},
                                      {"AWS_SECRET_ACCESS_KEY", "es"}}));
  EXPECT_EQ(env_wins.credentials->access_key, "ek");
  EXPECT_EQ(env_wins.region, "us-east-1");
}

TEST(RemoteTunables, EnvironmentOverridesOnlyWithSaneValues) {
  auto t = remote_tunables(env_of({{"VESK_REMOTE_CONNECTIONS", "16"}, {"VESK_REMOTE_RANGE_MB", "4"},
                                   {"VESK_REMOTE_TIMEOUT_S", "0"}, {"VESK_REMOTE_RETRIES", "0"}}));
  EXPECT_EQ(t.connections, 16u);
  EXPECT_EQ(t.range_bytes, 4u << 20);
  EXPECT_EQ(t.timeout_s, RemoteTunables{}.timeout_s);
  EXPECT_EQ(t.retries, 0u);
  EXPECT_EQ(remote_tunables(env_of({{"VESK_REMOTE_CONNECTIONS", "8x"}})).connections, RemoteTunables{}.connections);
}

}  // namespace
}  // namespace vesk
