/*
 * Pins the JSON text of the API records and checks that reading this text restores them. The tests
 * write a record through Json, which picks the Write overload for its type; a round trip then
 * parses the text, calls Read on a new record and writes that one again. Equality is therefore
 * judged on text, which also fixes the order of the keys. The last test gives Read values and a
 * document of the wrong type.
 */
#include "apitypes/apitypes.h"

#include <gtest/gtest.h>

namespace emberline::apitypes {
namespace {

template <class T>
std::string Json(const T& v) {
  base::JsonWriter w;
  Write(w, v);
  return w.Take();
}

TEST(ApiTypesTest, EmptyRecordsWriteOnlyTheirAlwaysPresentKeys) {
  EXPECT_EQ(Json(UpdateStatus{}), R"({"enabled":false,"current":"","state":"idle","progress":0})");
  EXPECT_EQ(Json(MetricsStatus{}),
            R"({"available":false,"enabled":false,"locked":false,"queued":0,"experiments":false,)"
            R"("experimentsLocked":false,"noticed":false})");
  // The name is not set here, yet "emberline" is expected: it is the record's own default.
  Info info;
  info.version = "1.2.3";
  EXPECT_EQ(Json(info), R"({"name":"emberline","version":"1.2.3","os":"","arch":"","profile":"",)"
                        R"("installKind":"","dataDir":"","supervised":false})");
}

TEST(ApiTypesTest, FullRecordsWriteEveryKeyInOrderAndReadBack) {
  UpdateStatus u;
  u.enabled = true;
  u.current = "1.0.0";
  u.latest =
      Latest{"1.1.0", "fixes <b>", "https://example.test/r", base::ParseRfc3339("2026-05-01T10:00:00.500Z")};
  u.state = "downloading";
  u.progress = 0.25;
  u.action = "download";
  u.command = "apt upgrade";
  u.installed = "1.0.5";
  u.error = "boom";
  // The offset has to survive: the same instant written as 2026-05-01T22:00:00Z would fail the
  // comparison.
  u.last_check = base::ParseRfc3339("2026-05-02T00:00:00+02:00");
  std::string text = Json(u);
  EXPECT_EQ(
      text,
      R"({"enabled":true,"current":"1.0.0","latest":{"version":"1.1.0","notes":"fixes \u003cb\u003e",)"
      R"("page":"https://example.test/r","publishedAt":"2026-05-01T10:00:00.5Z"},"state":"downloading",)"
      R"("progress":0.25,"action":"download","command":"apt upgrade","installed":"1.0.5","error":"boom",)"
      R"("lastCheck":"2026-05-02T00:00:00+02:00"})");
  UpdateStatus back;
  Read(base::ParseJson(text), back);
  EXPECT_EQ(Json(back), text);

  // Values go by position. The empty string before the 3 fills a text member that has no key in
  // the expected output.
  MetricsStatus m{true, true, true, "admin", "https://hub.test", "id-1", base::Time(),
                  "",   3,    true, true,    "profile",          true};
  m.last_sent = base::ParseRfc3339("2026-05-01T10:00:00Z");
  text = Json(m);
  EXPECT_EQ(
      text,
      R"({"available":true,"enabled":true,"locked":true,"lockedBy":"admin","endpoint":"https://hub.test",)"
      R"("installId":"id-1","lastSent":"2026-05-01T10:00:00Z","queued":3,"experiments":true,)"
      R"("experimentsLocked":true,"experimentsLockedBy":"profile","noticed":true})");
  MetricsStatus mback;
  Read(base::ParseJson(text), mback);
  EXPECT_EQ(Json(mback), text);

  Info info{"emberline", "2.0", "linux", "amd64", "default", "deb", "/d", true, "https://h", "https://d"};
  text = Json(info);
  Info iback;
  // A new Info already has a name, so it is cleared to prove that Read takes it from the text.
  iback.name.clear();
  Read(base::ParseJson(text), iback);
  EXPECT_EQ(Json(iback), text);
}

TEST(ApiTypesTest, ReadingRefusesWrongTypes) {
  UpdateStatus u;
  EXPECT_THROW(Read(base::ParseJson(R"({"progress":"half"})"), u), base::Error);
  MetricsStatus m;
  // A fraction is refused for this count, not cut down to 1.
  EXPECT_THROW(Read(base::ParseJson(R"({"queued":1.5})"), m), base::Error);
  // The document itself must be of the right type: an array is refused even when it is empty.
  EXPECT_THROW(Read(base::ParseJson("[]"), m), base::Error);
}

}  // namespace
}  // namespace emberline::apitypes
