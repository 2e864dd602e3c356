/*
 * Pins down the JSON Schemas that the record types describe for themselves, and checks that they
 * agree with the bodies the readers and writers handle. Small templates pull one part out of a
 * generated schema as text: a property, the required keys, or the names of the schemas it refers
 * to. The table tests compare that text with exact strings. The last test gathers the schemas of a
 * long list of records into one OpenAPI document, writes it to a temporary directory with sample
 * bodies, and has a Python script judge both. That test skips itself where python3 or its
 * jsonschema module is absent.
 */
#include "vesk/types/schema.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "record_support.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/devices.hpp"
#include "vesk/types/entitlement.hpp"
#include "vesk/types/error.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/principal.hpp"
#include "vesk/types/search.hpp"
#include "vesk/types/sessions.hpp"
#include "vesk/types/uploads.hpp"
#include "vesk/types/versions.hpp"

namespace vesk::types {
namespace {

// The expected strings below are compared byte for byte with this output, so they list object keys
// in alphabetical order, as in `properties`, `required`, `type`, while arrays such as `enum` and
// `required` keep their own order.
std::string text(const json::Value& v) { return json::write_value(v); }

// The schema of one property of a record.
template <class R>
std::string property(std::string_view key) {
  // The schema stays in a named local because p is still read after the lookup. R must be a
  // record: the result of finding `properties` is dereferenced unchecked, and an enumeration's
  // schema has no such key.
  const auto s = schema::of<R>();
  const json::Value* p = s.find("properties")->find(key);
  // A key that the record lacks gives "(none)", so a misspelt or renamed key shows up as a failed
  // comparison instead of a null dereference.
  return p ? text(*p) : "(none)";
}

template <class R>
std::string required() {
  // The temporary schema lives until the end of the full expression, by which time text has copied
  // the result into a string. R needs at least one required key, since the pointer is not checked.
  return text(*schema::of<R>().find("required"));
}

// Joins with commas the names that R adds to a collection, in the order they were added. Repeats
// are kept, so a test can see when a schema is appended twice.
template <class R>
std::string collection_names() {
  schema::Collection c;
  schema::append_collection<R>(c);
  std::string out;
  for (const auto& [name, s] : c) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Refers to Status itself, so that SchemaOuter reaches Status both directly and through a nested
// record.
struct SchemaInner {
  Status status;
  static constexpr auto json() {
    return json::record<SchemaInner>("Inner", json::field("status", &SchemaInner::status));
  }
};
// Status is reached three ways here: through two fields of the record itself and through Inner.
// The collection is expected to be "Status,Inner,Status": the record's own second use adds
// nothing, while the nested record still adds its own.
struct SchemaOuter {
  Status status;
  std::optional<std::vector<SchemaInner>> inner;
  std::optional<Status> again;
  static constexpr auto json() {
    return json::record<SchemaOuter>("Outer", json::field("status", &SchemaOuter::status),
                                     json::field("inner", &SchemaOuter::inner),
                                     json::field("again", &SchemaOuter::again));
  }
};

// An enumeration that is a field appears as a `$ref`, as in OkResponse, while the same type asked
// for directly gives the full list of words.
TEST(Schema, WholeSchemas) {
  EXPECT_EQ(text(schema::of<OkResponse>()),
            R"({"properties":{"status":{"$ref":"#/components/schemas/Status"}},)"
            R"("required":["status"],"type":"object"})");
  EXPECT_EQ(text(schema::of<DevicePlatform>()),
            R"({"description":"The kind of installation.",)"
            R"("enum":["macos","windows","linux","ipados","cli","other"],"type":"string"})");
  EXPECT_EQ(text(schema::of<GrantMode>()),
            R"({"enum":["read","branch_only","direct"],"type":"string"})");
  auto status = schema::of<Status>();
  // The count changes with each word added to or taken from the enumeration, so this number and
  // the one for ErrorCode must be updated along with the types.
  EXPECT_EQ(status.find("enum")->as_array()->size(), 16u);
  EXPECT_EQ(*status.find("description")->as_string(), "The coarse outcome of a request.");
  EXPECT_EQ(schema::of<ErrorCode>().find("enum")->as_array()->size(), 92u);
}

// One row for each way a field can be described. An optional plain value adds "null" to its
// `type`, but an optional reference has no `type` of its own to extend, so it becomes a `oneOf` of
// null and the `$ref`, with the description beside the `$ref`. Unsigned integers carry `minimum`
// 0.
TEST(Schema, PropertiesByKind) {
  struct Case {
    const char* what;
    std::string got, expected;
  } cases[] = {
      {"optional uuid", property<BeginUpload>("entry_id"),
       R"({"description":"The existing file that gets a new version.","format":"uuid",)"
       R"("type":["string","null"]})"},
      {"int64", property<ChunkSpec>("size"),
       R"({"description":"Size of the chunk in bytes, 1 B to 16 MiB.","format":"int64",)"
       R"("type":"integer"})"},
      {"optional int32", property<EntitlementResponse>("seats"),
       R"({"format":"int32","type":["integer","null"]})"},
      {"u32", property<PartRequest>("part_number"),
       R"({"description":"The part that the request uploads.","format":"int32","minimum":0,)"
       R"("type":"integer"})"},
      {"list of u32", property<PresignParts>("part_numbers"),
       R"({"description":"The part numbers for which presigned requests are wanted.",)"
       R"("items":{"format":"int32","minimum":0,"type":"integer"},"type":"array"})"},
      {"optional list of u32", property<UploadResponse>("uploaded_parts"),
       R"({"description":"Multipart uploads: the part numbers that storage has already )"
       R"(received in full.","items":{"format":"int32","minimum":0,"type":"integer"},)"
       R"("type":["array","null"]})"},
      {"optional enumeration", property<ApiErrorBody>("entitlement"),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/EntitlementState",)"
       R"("description":"Set with `entitlement_inactive`: the organisation's plan state, so )"
       R"(that a client can say what to do (resubscribe, export, choose a plan) without a )"
       R"(second call. Absent otherwise."}]})"},
      {"optional record", property<ChunkUpload>("request"),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/StorageRequest",)"
       R"("description":"The presigned PUT for the chunk's bytes."}]})"},
      {"list of records", property<DeviceList>("devices"),
       R"({"items":{"$ref":"#/components/schemas/Device"},"type":"array"})"},
      {"header pairs", property<StorageRequest>("headers"),
       R"({"description":"headers to send exactly as given: the signature covers them",)"
       R"("items":{"prefixItems":[{"type":"string"},{"type":"string"}],)"
       R"("type":"array"},"type":"array"})"},
      {"key-present time", property<Device>("revoked_at"),
       R"({"description":"When the device was revoked; null while it is not.",)"
       R"("format":"date-time","type":["string","null"]})"},
      {"text ids", property<MeResponse>("session_id"), R"({"type":"string"})"},
  };
  // A mismatch does not stop the loop, so one run reports every wrong row, labelled by its `what`.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // A credential documents as plain text.
  const auto grant = schema::of<AgentGrantResponse>();
  // The pointer leads into grant, which is why that schema is held in a local.
  const auto* secret = grant.find("properties")->find("secret");
  EXPECT_EQ(text(*secret->find("type")), R"(["string","null"])");
  EXPECT_FALSE(secret->find("format"));
}

// The lists are compared as text, so order counts as well as membership. Optional fields are left
// out: BeginUpload also has `entry_id` and `chunks`, yet requires only `size` and `sha256`.
TEST(Schema, RequiredKeysInWireOrder) {
  struct Case {
    const char* what;
    std::string got, expected;
  } cases[] = {
      {"BeginUpload", required<BeginUpload>(), R"(["size","sha256"])"},
      {"Upload", required<Upload>(), R"(["id","workspace_id","size","state","expires_at"])"},
      {"UploadResponse", required<UploadResponse>(), R"(["status","upload"])"},
      {"ChunkUpload", required<ChunkUpload>(), R"(["chunk_id","sha256","size"])"},
      {"StorageRequest", required<StorageRequest>(), R"(["method","url","headers","expires_at"])"},
      {"Device (key-present fields are not required)", required<Device>(),
       R"(["id","org_id","name","platform","created_at","current"])"},
      {"CreateAgentGrant", required<CreateAgentGrant>(), R"(["workspace_id","agent_name","mode"])"},
      {"AgentGrantResponse", required<AgentGrantResponse>(), R"(["status","grant"])"},
      {"RecordChange", required<RecordChange>(), R"(["op"])"},
      {"ApiErrorBody", required<ApiErrorBody>(), R"(["status","code","message"])"},
      {"EntitlementResponse", required<EntitlementResponse>(),
       R"(["status","org_id","state","subscription_required","can_read","can_write",)"
       R"("storage_used_bytes"])"},
      {"MeResponse", required<MeResponse>(),
       R"(["status","kind","user_id","session_id","auth_method"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// A type's own name is not part of what it appends: BeginUpload gives just "ChunkSpec", and an
// enumeration gives nothing. UploadResponse lists StorageRequest twice, since ChunkUpload refers
// to it and so does the response's own `put`.
TEST(Schema, Collections) {
  struct Case {
    const char* what;
    std::string got, expected;
  } cases[] = {
      {"enumeration", collection_names<Status>(), ""},
      {"no references", collection_names<ChunkSpec>(), ""},
      {"OkResponse", collection_names<OkResponse>(), "Status"},
      {"ApiErrorBody", collection_names<ApiErrorBody>(), "Status,ErrorCode,EntitlementState"},
      {"nested record repeats its own", collection_names<SchemaOuter>(), "Status,Inner,Status"},
      {"BeginUpload", collection_names<BeginUpload>(), "ChunkSpec"},
      {"UploadResponse", collection_names<UploadResponse>(),
       "Status,Upload,ChunkUpload,StorageRequest,StorageRequest"},
      {"PartsResponse", collection_names<PartsResponse>(), "Status,PartRequest,StorageRequest"},
      {"DeviceList", collection_names<DeviceList>(), "Status,Device,DevicePlatform"},
      {"AgentGrantResponse", collection_names<AgentGrantResponse>(), "Status,AgentGrant,GrantMode"},
      {"SessionResponse", collection_names<SessionResponse>(),
       "Status,AgentSession,SessionChange,SessionStatus,SessionOp,ChangeResult"},
      {"EntitlementResponse", collection_names<EntitlementResponse>(), "Status,EntitlementState"},
      {"MeResponse", collection_names<MeResponse>(), "Status,PrincipalKind"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The roots of the document that the validator checks. A name used by a sample body must come from
// this list, either directly or through a nested record, as ChunkSpec does through BeginUpload;
// otherwise its `$ref` would not resolve. Shared schemas such as Status may occur many times in
// the result.
schema::Collection all_schemas() {
  return schema::gather<
      ApiErrorBody, OkResponse, EntitlementResponse, MeResponse, BeginUpload, UploadResponse,
      PresignParts, PartsResponse, PresignChunks, ChunksResponse, RegisterDevice, DeviceResponse,
      DeviceList, CreateAgentGrant, AgentGrantResponse, AgentGrantList, RecordChange,
      ChangeResponse, StartSession, SessionResponse, SessionList,
      // files, versions and changes
      EntryPage, EntryList, StatMany, EntryResponse, CommitResponse, BatchResponse, WorkspaceList,
      WorkspaceResponse, CreateFolder, MoveEntry, DeleteEntry, DeletedWorkspaceList,
      CreateWorkspace, RenameWorkspace, SearchSettings, RestoreEntry, ChangesPage, DownloadRequest,
      DownloadResponse, VersionPage, SearchQuery, SearchPage>();
}

// Checks every schema of the document against the JSON Schema 2020-12 metaschema, that every
// reference resolves, and that each sample body is an instance of the named schema.
constexpr const char* kValidator = R"PY(
import json, sys
from jsonschema import Draft202012Validator, RefResolver
doc = json.load(open(sys.argv[1]))
schemas = doc["components"]["schemas"]
for name, s in schemas.items():
    Draft202012Validator.check_schema(s)
def refs(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k == "$ref":
                yield x
            else:
                yield from refs(x)
    elif isinstance(v, list):
        for x in v:
            yield from refs(x)
prefix = "#/components/schemas/"
for r in refs(schemas):
    assert r.startswith(prefix) and r[len(prefix):] in schemas, "unresolved " + r
resolver = RefResolver.from_schema(doc)
samples = json.load(open(sys.argv[2]))
for name, instance in samples["valid"]:
    Draft202012Validator({"$ref": prefix + name}, resolver=resolver).validate(instance)
    print("valid", name)
for name, instance in samples["invalid"]:
    errors = list(Draft202012Validator({"$ref": prefix + name}, resolver=resolver).iter_errors(instance))
    assert errors, "accepted " + json.dumps(instance)
    print("invalid", name)
print("schemas", len(schemas))
)PY";

// Runs a shell command and returns its standard output; callers that also want errors add `2>&1`.
// A failure to start gives an empty string, and a failing exit is reported as text at the end, so
// callers need to search only one string.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) out += "\n(exit status not zero)";
  }
  return out;
}

TEST(Schema, DocumentPassesValidator) {
  const char* python = "/usr/bin/python3";
  // The probe ends in `echo $?`, so the shell itself succeeds and run adds no exit text. The
  // output is exactly "0\n" only when the import worked and printed nothing.
  if (access(python, X_OK) != 0 ||
      run(std::string(python) + " -c 'import jsonschema' 2>&1; echo $?") != "0\n") {
    GTEST_SKIP() << "python3 with jsonschema is not installed";
  }
  using testing::body;
  // Bodies that the readers accept, and bodies that the writers produce.
  BeginUpload begin;
  begin.entry_id = testing::uuid(testing::kId1);
  begin.size = 3;
  begin.sha256 = "ab";
  begin.chunks = std::vector<ChunkSpec>{{"ab", 3}};
  RecordChange change;
  change.op = SessionOp::Move;
  change.client_key = "k";
  // Each sample is a pair of schema name and body, in a "valid" or an "invalid" list. Only the
  // literals pass through body(); the output of json::write is joined on afterwards, so the `$`
  // substitution cannot alter it. The "]]," after RegisterDevice closes its pair and then the
  // "valid" list.
  const std::string samples =
      R"({"valid":[)" +
      body(R"(["OkResponse",{"status":"ok"}],)"
           R"(["ApiErrorBody",{"status":"forbidden","code":"entitlement_inactive","message":"m",)"
           R"("entitlement":"locked"}],)"
           R"(["UploadResponse",{"status":"ok","upload":{"id":"$1","workspace_id":"$2",)"
           R"("size":5,"state":"open","expires_at":"$T","part_size":null},"chunk_uploads":[)"
           R"({"chunk_id":"$1","sha256":"ab","size":5,"request":null}],)"
           R"("put":{"method":"PUT","url":"u","headers":[["a","b"]],"expires_at":"$T"}}],)"
           R"(["DeviceResponse",{"status":"ok","device":{"id":"$1","org_id":"$2","user_id":null,)"
           R"("name":"n","platform":"cli","last_seen_at":null,"revoked_at":null,)"
           R"("created_at":"$T","current":true}}],)") +
      R"(["BeginUpload",)" + json::write(begin) + "]," + R"(["RecordChange",)" +
      json::write(change) + "]," + R"(["RegisterDevice",)" +
      json::write(RegisterDevice{"n", DevicePlatform::Macos, std::nullopt, "0.1.2"}) + "]]," +
      // Bodies the readers refuse: a missing required key, an unknown word, a wrong kind.
      body(R"("invalid":[["OkResponse",{}],["OkResponse",{"status":"fine"}],)"
           R"(["ChunkSpec",{"sha256":"ab","size":"3"}],)"
           R"(["PresignParts",{"part_numbers":[-1]}]]})");

  // One schema a name: two records or enumerations never share a name.
  std::map<std::string, json::Value> by_name;
  for (const auto& [name, s] : all_schemas()) {
    // emplace leaves an existing entry alone, so for a repeated name `it` points at the first
    // schema seen, and the new one must equal it. Status coming from many records passes; two
    // different schemas under one name fail.
    auto [it, added] = by_name.emplace(name, s);
    EXPECT_TRUE(added || it->second == s) << name;
  }
  // A lower bound, because the validator would also accept a document holding very few schemas.
  EXPECT_GT(by_name.size(), 60u);

  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("vesk-schema-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before Python opens it. The same holds for the two files below.
  std::ofstream(dir / "doc.json") << json::write_value(
      schema::openapi_document("vesk records", "1", all_schemas()));
  std::ofstream(dir / "samples.json") << samples;
  std::ofstream(dir / "check.py") << kValidator;
  std::string out =
      run(std::string(python) + " " + (dir / "check.py").string() + " " +
          (dir / "doc.json").string() + " " + (dir / "samples.json").string() + " 2>&1");
  // The files go before the checks run, so a failure can be studied only through the output that
  // each check prints.
  std::filesystem::remove_all(dir);
  // The script prints this line last, so finding it means that every earlier step passed. The
  // count also shows that repeated names were merged in the document. The newline makes the number
  // match in full: "schemas 61" would otherwise be found in "schemas 612".
  EXPECT_NE(out.find("schemas " + std::to_string(by_name.size()) + "\n"), std::string::npos) << out;
  // PresignParts is the last invalid sample; its part number -1 must be refused by the `minimum`
  // of 0.
  EXPECT_NE(out.find("invalid PresignParts"), std::string::npos) << out;
  // This is the text that run adds when the command fails.
  EXPECT_EQ(out.find("exit status"), std::string::npos) << out;
  EXPECT_NE(out.find("valid RegisterDevice"), std::string::npos) << out;
}

}  // namespace
}  // namespace vesk::types
