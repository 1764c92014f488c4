// Point-in-time views of a versioned bucket: for every key, reads see the
// newest version not newer than the chosen time; a delete marker there
// means the blob did not exist then.
#include <algorithm>

#include "common/strings.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/xml.h"

namespace tavro::blob::s3 {

using velmora::Quote;
using velmora::StrCat;
using velmora::gather::WriteBuffer;

Error S3Storage::CheckVersioning(const Context& ctx) {
  WriteBuffer body;
  // Requests the bucket's versioning subresource; the XML answer is written into body.
  Call call{"GetBucketVersioning", "", "GET", "", {{"versioning", ""}}, {}, nullptr, &body};
  HttpResponse resp;
  Error err = Send(ctx, call, &resp);
  // TranslateError runs only when the request itself went through, and either failure gets the
  // same wrapped message.
  if (err.ok()) err = TranslateError("GetBucketVersioning", "", resp);
  if (err.failed()) {
    return err.Wrap(StrCat("could not get determine if bucket '", options_.bucket_name,
                           "' supports versioning"));
  }
  // Only a Status of exactly "Enabled" passes. "Suspended", or an answer without any Status, is
  // refused.
  if (XmlText(body.ToString(), "Status").value_or("") != "Enabled") {
    return Error::New(StrCat("cannot create point-in-time view for non-versioned bucket '",
                             options_.bucket_name, "'"));
  }
  return Error();
}

Error S3Storage::ListVersions(const Context& ctx, const std::string& op, std::string_view id,
                              const std::string& key_prefix, bool delimit,
                              const VersionCallback& fn) {
  // Both markers start empty, so the first request carries neither; later requests take them from
  // the previous page.
  std::string key_marker, version_marker;
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    WriteBuffer page;
    Call call{op, std::string(id), "GET", "", {}, {}, nullptr, &page};
    call.query = {
        {"versions", ""}, {"prefix", key_prefix}, {"max-keys", std::to_string(list_page_size_)}};
    if (delimit) call.query.emplace_back("delimiter", "/");
    if (!key_marker.empty()) {
      call.query.emplace_back("key-marker", key_marker);
      call.query.emplace_back("version-id-marker", version_marker);
    }
    HttpResponse resp;
    RETURN_IF_ERROR(Send(ctx, call, &resp));
    RETURN_IF_ERROR(TranslateError(op, id, resp));
    std::string xml = page.ToString();
    // Requiring both the opening and the closing tag catches an answer cut short in transit, which
    // would otherwise read as a shorter listing.
    if (xml.find("<ListVersionsResult") == std::string::npos ||
        xml.find("</ListVersionsResult>") == std::string::npos) {
      return Error::New(StrCat(op, " ", Quote(id), ": unexpected or cut-short version listing"));
    }
    // Versions and delete markers are interleaved in the answer's order.
    std::vector<std::pair<std::string_view, bool>> entries;
    for (auto e : XmlElements(xml, "Version")) entries.emplace_back(e, false);
    for (auto e : XmlElements(xml, "DeleteMarker")) entries.emplace_back(e, true);
    // Sorting by each view's start address puts the merged Version and DeleteMarker entries back
    // in the order they appear in xml, which keeps each key's entries newest first as listed.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first.data() < b.first.data(); });
    for (const auto& [entry, deleted] : entries) {
      auto key = XmlText(entry, "Key");
      auto version_id = XmlText(entry, "VersionId");
      auto modified = XmlText(entry, "LastModified");
      auto size = XmlText(entry, "Size");
      // Delete markers carry no Size, so only versions must have one.
      if (!key || !version_id || !modified || (!deleted && !size)) {
        return Error::New(StrCat(op, " ", Quote(id), ": version entry without Key, VersionId, ",
                                 "LastModified or Size"));
      }
      Version v;
      v.key = *key;
      v.version_id = *version_id;
      v.delete_marker = deleted;
      auto t = Time::ParseRfc3339(*modified);
      if (t.failed()) return t.error().Wrap(StrCat(op, " ", Quote(id), ": bad LastModified"));
      v.modified = *t;
      if (size) {
        char* end = nullptr;
        v.size = std::strtoll(size->c_str(), &end, 10);
        // The whole text must be digits giving a non-negative value: "12" passes, while "", "12a"
        // and "-1" fail.
        if (size->empty() || *end != '\0' || v.size < 0)
          return Error::New(StrCat(op, " ", Quote(id), ": bad Size ", Quote(*size)));
      }
      bool stop = false;
      RETURN_IF_ERROR(fn(v, &stop));
      // A callback ends the listing early, with success, by setting stop.
      if (stop) return Error();
    }
    if (XmlText(xml, "IsTruncated").value_or("false") != "true") return Error();
    key_marker = XmlText(xml, "NextKeyMarker").value_or("");
    version_marker = XmlText(xml, "NextVersionIdMarker").value_or("");
    // Without a key marker, the next request would start over from the first page.
    if (key_marker.empty()) {
      return Error::New(StrCat(op, " ", Quote(id), ": truncated version listing without a marker"));
    }
  }
}

Result<S3Storage::Version> S3Storage::VersionAt(const Context& ctx, const std::string& op,
                                                std::string_view id) {
  // The full key includes the storage prefix: "pit/" plus "a" gives "pit/a", and the listing is
  // filtered by that key.
  const std::string key = options_.prefix + std::string(id);
  std::optional<Version> found;
  RETURN_IF_ERROR(ListVersions(ctx, op, id, key, false, [&](const Version& v, bool* stop) {
    // The key itself sorts before every longer key it starts.
    if (v.key != key) {
      *stop = true;
    } else if (v.modified <= *point_in_time_) {
      // Versions of one key come newest first, so the first one not newer than the view's time is
      // the one visible then, and older ones need not be read.
      found = v;
      *stop = true;
    }
    return Error();
  }));
  // A delete marker as the visible version means the blob did not exist at that time, the same
  // answer as having no version at all.
  if (!found || found->delete_marker) {
    return Error::New(kBlobNotFound)
        .Wrap(StrCat(op, " ", Quote(id), ": no version at ", point_in_time_->Rfc3339Utc()));
  }
  return *found;
}

Error S3Storage::ListBlobsAt(const Context& ctx, std::string_view prefix,
                             const ListCallback& callback) {
  std::string current;
  // current and decided live outside the callback, so a key whose versions are split across pages
  // is still judged only once.
  bool decided = false;  // the current key's visible version was seen
  return ListVersions(ctx, "ListObjectVersions", prefix, options_.prefix + std::string(prefix),
                      true, [&](const Version& v, bool*) -> Error {
                        if (v.key != current) {
                          current = v.key;
                          decided = false;
                        }
                        // For a view time T, suppose "pit/a" has versions at T+2 s and then T-1 s.
                        // The first is skipped as too new, the second decides and is reported, and
                        // any older version of that key is ignored.
                        if (decided || v.modified > *point_in_time_) return Error();
                        decided = true;
                        // A key that does not start with the storage prefix is ignored, so the
                        // substr below always strips a real prefix.
                        if (v.delete_marker || !velmora::StartsWith(v.key, options_.prefix))
                          return Error();
                        Metadata m{v.key.substr(options_.prefix.size()), v.size, v.modified};
                        // The storage config blob is never reported as a blob.
                        if (m.blob_id == kStorageConfigName) return Error();
                        return callback(m);
                      });
}

}  // namespace tavro::blob::s3
