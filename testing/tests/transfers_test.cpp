// Uploads (single object, parts, chunks), presigned storage requests, downloads and the
// change feed.

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/uploads.hpp"
#include "vesk/types/versions.hpp"

namespace vesk::testing::test {
namespace {

using types::Uuid;

// Takes uploads through their whole course against the fake: begin, send the bytes to presigned
// storage URLs, commit, then download and compare. The begin answer decides the path, as it
// carries one PUT request, a part count or a list of chunks still to send. Digests are announced
// at the beginning and compared with the stored bytes at commit, so a mismatch shows up there and
// not at the storage call. The last test reads the change feed, whose sequence numbers come from
// the order in which the test makes its changes.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

struct Transfers : ::testing::Test {
  // Replaces the server for tests that need other options. The workspace and root id are taken
  // anew because the old ones belong to the server that is gone, so call this before creating
  // files or uploads.
  void restart(FakeOptions options) {
    fake = start_fake(std::move(options));
    ws = fake->add_workspace("Docs");
    root = ws.root_entry_id;
  }

  std::unique_ptr<FakeService> fake = start_fake();
  types::Workspace ws = fake->add_workspace("Docs");
  Uuid root = ws.root_entry_id;

  // Size and digest both come from `content`, which is what the upload announces. Tests then send
  // other bytes or overwrite the digest to provoke a mismatch.
  types::BeginUpload new_file(const std::string& name, const std::string& content) {
    types::BeginUpload b;
    b.parent_id = root;
    b.name = name;
    b.size = static_cast<std::int64_t>(content.size());
    b.sha256 = sha256(content);
    return b;
  }
  Answer begin(const types::BeginUpload& b, const std::string& key = {}) {
    return call(*fake, "POST", "/v1/uploads", json(b), key);
  }
  Answer commit(const Uuid& upload) {
    return call(*fake, "POST", "/v1/uploads/" + upload.to_string() + "/commit");
  }
  // Without a version the current one is served; with a number, that older version.
  types::DownloadResponse download(const Uuid& entry, std::optional<std::int64_t> version = {}) {
    return read<types::DownloadResponse>(call(*fake, "POST",
                                              "/v1/entries/" + entry.to_string() + "/download",
                                              json(types::DownloadRequest{version, {}})));
  }
  // The bytes of a download, fetched with its presigned requests.
  std::string fetch(const types::DownloadResponse& d) {
    // An answer holds either one request for the whole file or a list of chunks. The chunks come
    // in file order, so appending them rebuilds the content.
    if (d.request) return storage(*d.request).body;
    std::string out;
    for (const auto& c : *d.chunks) out += storage(c.request).body;
    return out;
  }
};

TEST_F(Transfers, SinglePutUploadCommitsAFileThatDownloadsAgain) {
  auto started = read<types::UploadResponse>(begin(new_file("a.txt", "hello world")));
  ASSERT_TRUE(started.put);
  EXPECT_EQ(started.put->method, "PUT");
  // Storage is served by the same fake under its own path, which is why the request log can be
  // asked about it below.
  EXPECT_TRUE(started.put->url.reveal().starts_with(fake->base_url() + "/storage/"));
  EXPECT_EQ(started.upload.state, "open");

  EXPECT_EQ(storage(*started.put, "hello world").status, 200);
  auto seen = fake->last_request("/storage/");
  // A presigned request carries its permission in itself and goes out without the bearer token.
  EXPECT_FALSE(seen->header("Authorization"));
  EXPECT_EQ(seen->header("Content-Length"), "11");
  EXPECT_TRUE(seen->body.empty());  // storage bodies are not kept in the log

  auto r = read<types::CommitResponse>(commit(started.upload.id));
  ASSERT_EQ(r.status, types::Status::Ok);
  EXPECT_EQ(fake->upload(started.upload.id)->state, "committed");
  EXPECT_EQ(fake->child(root, "a.txt")->id, r.entry_id);
  // A repeated commit answers the same.
  EXPECT_EQ(read<types::CommitResponse>(commit(started.upload.id)), r);

  auto d = download(*r.entry_id);
  EXPECT_EQ(d.size, 11);
  EXPECT_EQ(d.sha256, sha256("hello world"));
  ASSERT_TRUE(d.request);
  EXPECT_FALSE(d.chunks);
  EXPECT_EQ(fetch(d), "hello world");
}

TEST_F(Transfers, StorageRefusesForeignOrMisusedUrls) {
  auto started = read<types::UploadResponse>(begin(new_file("a.txt", "abc")));
  // Each variant below starts from a copy of the good request and changes one thing, so each
  // refusal has a single cause.
  auto put = *started.put;
  auto wrong_sig = put;
  wrong_sig.url = types::Secret(put.url.reveal() + "0");
  auto as_get = put;
  as_get.method = "GET";
  EXPECT_EQ(storage(wrong_sig, "abc").status, 403);
  EXPECT_EQ(storage(as_get).status, 403);
  EXPECT_EQ(storage(put, "abcd").status, 403);  // not the signed length
  auto with_auth = put;
  with_auth.headers.emplace_back("Authorization", "Bearer test-token");
  // An added Authorization header is answered with 400, unlike the 403 for a wrong URL, method or
  // length.
  EXPECT_EQ(storage(with_auth, "abc").status, 400);
  // Nothing arrived: the commit finds no object.
  auto c = commit(started.upload.id);
  EXPECT_EQ(c.status, 409);
  EXPECT_NE(c.body.find("object_missing"), std::string::npos);
}

TEST_F(Transfers, PresignedHeadersAreRequiredAsSigned) {
  FakeOptions options;
  // The fake hands these headers out with each presigned request and expects them back: the same
  // URL without them gives 403.
  options.storage_headers = {{"x-amz-meta-a", "1"}};
  restart(options);
  auto put = *read<types::UploadResponse>(begin(new_file("a.txt", "abc"))).put;
  ASSERT_EQ(put.headers.size(), 1u);
  auto bare = put;
  bare.headers.clear();
  EXPECT_EQ(storage(bare, "abc").status, 403);
  EXPECT_EQ(storage(put, "abc").status, 200);
}

TEST_F(Transfers, CommitChecksWhatArrivedAndTheBaseVersion) {
  auto file = fake->add_file(root, "a.txt", "v1");
  // Uploads a new version of the file: `announced` sets the size and digest, `sent` is what
  // storage receives. Both must have the same length, or storage would refuse the bytes before the
  // commit could judge them.
  auto upload = [&](std::int64_t expected, const std::string& announced, const std::string& sent) {
    types::BeginUpload b = new_file("", announced);
    // A new version names its entry and the version it builds on, in place of a parent and a name.
    b.parent_id.reset();
    b.name.reset();
    b.entry_id = file.id;
    b.expected_version = expected;
    auto started = read<types::UploadResponse>(begin(b));
    EXPECT_EQ(storage(*started.put, sent).status, 200);
    return commit(started.upload.id);
  };
  auto wrong = upload(1, "v2", "vX");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("invalid_checksum"), std::string::npos);

  // The refused commit left the file at version 1, so expecting 1 still matches and the file moves
  // to version 2.
  auto landed = read<types::CommitResponse>(upload(1, "v2", "v2"));
  EXPECT_EQ(landed.status, types::Status::Ok);
  EXPECT_EQ(landed.version_number, 2);
  EXPECT_EQ(fake->content(file.id), "v2");
  EXPECT_EQ(fake->content(file.id, 1), "v1");

  // Expecting 1 while the file is at 2 loses nothing: the commit answers Branched, "v3" is kept as
  // a branch and the current content stays "v2".
  auto stale = read<types::CommitResponse>(upload(1, "v3", "v3"));
  EXPECT_EQ(stale.status, types::Status::Branched);
  EXPECT_EQ(fake->content(file.id), "v2");
  EXPECT_EQ(fetch(download(file.id, 1)), "v1");
  EXPECT_EQ(fake->branches(file.id), std::vector<std::string>{"v3"});
}

TEST_F(Transfers, BeginUploadReplaysUnderItsKeyAndAbortedUploadsDoNotCommit) {
  auto b = new_file("a.txt", "abc");
  auto first = read<types::UploadResponse>(begin(b, "key-1"));
  // This ends the presigned URLs but not the upload, which can still get a new URL through its
  // key.
  fake->expire_presigned();
  EXPECT_EQ(storage(*first.put, "abc").status, 403);
  // The same upload again, with a request that works.
  auto again = read<types::UploadResponse>(begin(b, "key-1"));
  EXPECT_EQ(again.upload.id, first.upload.id);
  ASSERT_TRUE(again.put);
  EXPECT_EQ(storage(*again.put, "abc").status, 200);
  auto id = first.upload.id;

  EXPECT_EQ(call(*fake, "DELETE", "/v1/uploads/" + id.to_string()).body, R"({"status":"ok"})");
  EXPECT_EQ(
      read<types::UploadResponse>(call(*fake, "GET", "/v1/uploads/" + id.to_string())).upload.state,
      "aborted");
  EXPECT_EQ(commit(id).status, 409);
  // An aborted upload frees its key: the next begin makes a new upload, kept under the key.
  auto renewed = read<types::UploadResponse>(begin(b, "key-1"));
  EXPECT_NE(renewed.upload.id, id);
  EXPECT_EQ(renewed.upload.state, "open");
  EXPECT_EQ(read<types::UploadResponse>(begin(b, "key-1")).upload.id, renewed.upload.id);
  // The replay just above did not invalidate the request handed out before it.
  EXPECT_EQ(storage(*renewed.put, "abc").status, 200);
  ASSERT_EQ(read<types::CommitResponse>(commit(renewed.upload.id)).status, types::Status::Ok);
  // After the commit the key still leads to the same upload, now without a PUT because there is
  // nothing left to send.
  auto committed = read<types::UploadResponse>(begin(b, "key-1"));
  EXPECT_EQ(committed.upload.id, renewed.upload.id);
  EXPECT_EQ(committed.upload.state, "committed");
  EXPECT_FALSE(committed.put);

  auto other = read<types::UploadResponse>(begin(new_file("b.txt", "x")));
  // Here the upload itself expires, so its commit is refused.
  fake->expire_upload(other.upload.id);
  EXPECT_NE(commit(other.upload.id).body.find("upload_expired"), std::string::npos);
}

TEST_F(Transfers, MultipartUploadResumesWithTheMissingParts) {
  FakeOptions options;
  // The ten bytes exceed the threshold of 8, so the upload goes in parts: two full parts of 4 and
  // a last one of 2, three in all.
  options.multipart_threshold = 8;
  options.part_size = 4;
  restart(options);
  std::string content = "0123456789";  // parts of 4, 4 and 2 bytes
  auto started = read<types::UploadResponse>(begin(new_file("big.bin", content)));
  EXPECT_FALSE(started.put);
  EXPECT_EQ(started.upload.part_count, 3);
  auto id = started.upload.id.to_string();

  // Leaves out part 2 on purpose. The answer follows the requested numbers, so index 1 is part 3,
  // the bytes "89" from offset 8.
  auto parts = read<types::PartsResponse>(
      call(*fake, "POST", "/v1/uploads/" + id + "/parts", json(types::PresignParts{{1, 3}})));
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(storage(parts.parts[0].request, "0123").status, 200);
  EXPECT_EQ(storage(parts.parts[1].request, "89").status, 200);
  EXPECT_EQ(commit(started.upload.id).status, 409);  // part 2 is missing

  // The refused commit left the upload open, and its state lists the parts that arrived. A client
  // resumes by sending the others.
  auto back = read<types::UploadResponse>(call(*fake, "GET", "/v1/uploads/" + id));
  EXPECT_EQ(back.uploaded_parts, (std::vector<std::uint32_t>{1, 3}));
  auto part2 = read<types::PartsResponse>(
      call(*fake, "POST", "/v1/uploads/" + id + "/parts", json(types::PresignParts{{2}})));
  EXPECT_EQ(storage(part2.parts[0].request, "4567").status, 200);
  EXPECT_EQ(read<types::CommitResponse>(commit(started.upload.id)).status, types::Status::Ok);
  EXPECT_EQ(fake->content(fake->child(root, "big.bin")->id), content);
  EXPECT_EQ(
      call(*fake, "POST", "/v1/uploads/" + id + "/parts", json(types::PresignParts{{4}})).status,
      409);  // committed: no longer open
}

TEST_F(Transfers, ChunkedUploadListsOnlyNewChunksAndDownloadsAsChunks) {
  FakeOptions options;
  // One chunk request at most comes with the begin answer; further chunks are listed without one.
  options.inline_chunk_requests = 1;
  restart(options);
  // Puts "aaaa" into the workspace beforehand, so the upload below need not send it.
  fake->add_chunked_file(root, "old.bin", {"aaaa", "bbbb"});

  std::vector<std::string> chunks = {"aaaa", "cccc", "dddd", "cccc"};
  auto b = new_file("new.bin", "aaaaccccddddcccc");
  b.chunks.emplace();
  // The list describes the file in order and keeps repeats: four entries of 4 bytes make up the 16
  // announced.
  for (const auto& c : chunks) b.chunks->push_back({sha256(c), 4});
  auto started = read<types::UploadResponse>(begin(b));
  ASSERT_TRUE(started.chunk_uploads);
  ASSERT_EQ(started.chunk_uploads->size(), 2u);  // "aaaa" is held, "cccc" listed once
  const auto& first = (*started.chunk_uploads)[0];
  const auto& second = (*started.chunk_uploads)[1];
  ASSERT_TRUE(first.request);
  EXPECT_FALSE(second.request);  // past the inline limit: asked for separately

  auto presigned = read<types::ChunksResponse>(
      call(*fake, "POST", "/v1/uploads/" + started.upload.id.to_string() + "/chunks",
           json(types::PresignChunks{{second.chunk_id}})));
  ASSERT_EQ(presigned.chunks.size(), 1u);
  // New chunks are listed in order of first appearance, so the first is "cccc" and the second
  // "dddd".
  EXPECT_EQ(storage(*first.request, "cccc").status, 200);
  EXPECT_EQ(storage(*presigned.chunks[0].request, "dddd").status, 200);
  auto r = read<types::CommitResponse>(commit(started.upload.id));
  ASSERT_EQ(r.status, types::Status::Ok);

  auto d = download(*r.entry_id);
  EXPECT_FALSE(d.request);
  ASSERT_TRUE(d.chunks);
  // The download lists every position in the file, the repeated "cccc" too. Index 2 therefore
  // starts at 2 * 4 = 8.
  ASSERT_EQ(d.chunks->size(), 4u);
  EXPECT_EQ((*d.chunks)[2].offset, 8);
  EXPECT_EQ((*d.chunks)[2].sha256, sha256("dddd"));
  EXPECT_EQ(fetch(d), "aaaaccccddddcccc");
}

// The whole content's SHA-256 spans every chunk in file order, the ones the workspace held
// before the upload included.
TEST_F(Transfers, ChunkedCommitChecksTheWholeContentAcrossItsChunks) {
  fake->add_chunked_file(root, "old.bin", {"aaaa"});
  // `announced` changes the digest alone. Size and chunk list stay correct, so a refusal can only
  // come from the check of the whole content.
  auto upload = [&](const std::string& announced) {
    auto b = new_file("new.bin", "aaaabbbbcccc");
    b.sha256 = sha256(announced);
    b.chunks.emplace();
    for (const char* c : {"aaaa", "bbbb", "cccc"}) b.chunks->push_back({sha256(c), 4});
    auto started = read<types::UploadResponse>(begin(b));
    // The answer may carry no chunk list, in which case there is nothing to send.
    for (const auto& c : started.chunk_uploads.value_or(std::vector<types::ChunkUpload>{})) {
      // The bytes are picked by digest. "aaaa" is already held, which leaves "bbbb" and "cccc" as
      // the chunks that can be listed.
      EXPECT_EQ(storage(*c.request, c.sha256 == sha256("bbbb") ? "bbbb" : "cccc").status, 200);
    }
    return commit(started.upload.id);
  };
  // The chunks out of order, and the new chunks alone.
  for (const char* wrong : {"bbbbaaaacccc", "bbbbcccc"}) {
    auto refused = upload(wrong);
    EXPECT_EQ(refused.status, 400) << wrong;
    EXPECT_NE(refused.body.find("invalid_checksum"), std::string::npos) << wrong;
    // A refused commit must not leave a file behind, and the final upload needs the name free.
    EXPECT_FALSE(fake->child(root, "new.bin")) << wrong;
  }
  auto landed = read<types::CommitResponse>(upload("aaaabbbbcccc"));
  ASSERT_EQ(landed.status, types::Status::Ok);
  EXPECT_EQ(fake->content(*landed.entry_id), "aaaabbbbcccc");
}

TEST_F(Transfers, NewChunkedVersionSharesUnchangedChunks) {
  auto file = fake->add_chunked_file(root, "big.bin", {"aaaa", "bbbb", "cccc"});
  // Changes the second chunk and appends a short one, giving 4 + 4 + 4 + 2 = 14 bytes.
  auto v2 = fake->write_chunked_file(file.id, {"aaaa", "bXbb", "cccc", "dd"});
  EXPECT_EQ(v2.version->number, 2);
  auto d = download(file.id);
  ASSERT_TRUE(d.chunks);
  ASSERT_EQ(d.chunks->size(), 4u);
  EXPECT_EQ(d.size, 14);
  EXPECT_EQ(d.sha256, sha256("aaaabXbbccccdd"));
  // The unchanged chunks are the very objects the first version has.
  auto old = download(file.id, 1);
  // Cuts the URL at the query, which belongs to the single request, so that what remains
  // identifies the stored object.
  auto object = [](const types::ChunkDownload& c) {
    const std::string& url = c.request.url.reveal();
    return url.substr(0, url.find('?'));
  };
  EXPECT_EQ(object((*d.chunks)[0]), object((*old.chunks)[0]));
  EXPECT_EQ(object((*d.chunks)[2]), object((*old.chunks)[2]));
  EXPECT_EQ(fetch(d), "aaaabXbbccccdd");
  EXPECT_EQ(fetch(old), "aaaabbbbcccc");
  EXPECT_EQ(fake->content(file.id), "aaaabXbbccccdd");
}

TEST_F(Transfers, StorageServesRanges) {
  auto file = fake->add_file(root, "a.txt", "0123456789");
  auto d = download(file.id);
  auto ranged = *d.request;
  // Both ends of a byte range are inclusive: 2 to 5 is four bytes. The header is added after
  // presigning, and storage accepts it although it was not among the signed ones.
  ranged.headers.emplace_back("Range", "bytes=2-5");
  auto a = storage(ranged);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "2345");
}

TEST_F(Transfers, ChangeFeedPagesEndOnWholeCommits) {
  auto docs = fake->add_folder(root, "docs");  // seq 1
  fake->add_folder(docs.id, "a");              // seq 2
  fake->add_folder(docs.id, "b");              // seq 3
  fake->delete_entry(docs.id);                 // seq 4: three rows
  fake->add_folder(root, "c");                 // seq 5
  std::string path = "/v1/workspaces/" + ws.id.to_string() + "/changes";

  // `since` is exclusive, so 0 starts at sequence 1. `next_since` is where this page ends, while
  // `last_seq` is the newest change in the workspace.
  auto head = read<types::ChangesPage>(call(*fake, "GET", path + "?since=0&limit=1"));
  EXPECT_EQ(head.changes.size(), 1u);
  EXPECT_EQ(head.next_since, 1);
  EXPECT_TRUE(head.has_more);
  EXPECT_EQ(head.last_seq, 5);

  // The limit counts rows but never splits a commit: deleting "docs" with its two subfolders gives
  // three rows under sequence 4, and all come despite a limit of 1.
  auto page = read<types::ChangesPage>(call(*fake, "GET", path + "?since=3&limit=1"));
  EXPECT_EQ(page.changes.size(), 3u);  // the whole delete
  EXPECT_EQ(page.next_since, 4);
  EXPECT_TRUE(page.has_more);
  auto last = read<types::ChangesPage>(call(*fake, "GET", path + "?since=4&limit=1000"));
  EXPECT_EQ(last.changes.size(), 1u);
  EXPECT_FALSE(last.has_more);
  // At the end of the feed the cursor comes back unchanged, so a client can go on asking with it.
  auto none = read<types::ChangesPage>(call(*fake, "GET", path + "?since=5&limit=1000"));
  EXPECT_TRUE(none.changes.empty());
  EXPECT_EQ(none.next_since, 5);

  // Drops sequences 1 to 3. A cursor at 2 would need 3 next, so it gets 410 instead of a silent
  // gap.
  fake->forget_changes_through(ws.id, 3);
  auto stale = call(*fake, "GET", path + "?since=2&limit=1000");
  EXPECT_EQ(stale.status, 410);
  EXPECT_NE(stale.body.find("stale_cursor"), std::string::npos);
  // Zero is still accepted after the cut, while a negative cursor is treated as stale.
  EXPECT_EQ(call(*fake, "GET", path + "?since=0&limit=1").status, 200);
  EXPECT_EQ(call(*fake, "GET", path + "?since=-1&limit=1").status, 410);
}

}  // namespace
}  // namespace vesk::testing::test
