// Keeps the sensitive S3 options of a configuration file out of the file.
//
// They live in the user's credential store as one item whose target is
// "tavro-repository:" followed by the lower-case hex SHA-256 of the file's
// absolute, normalised path (so a file has exactly one item and a moved file
// no longer finds its secrets), whose user is that path and whose secret is a
// small JSON object of the moved fields. Every S3 configuration written gets
// an item, even one without secrets, so that a missing item always means the
// secrets were lost rather than never there.
#pragma once

#include <string>

#include "common/json_fwd.h"
#include "common/result.h"
#include "tavro/blob/storage.h"

namespace tavro::repo {

using velmora::Error;

// The credential target of the configuration file `config_file`.
std::string CredentialTarget(const std::string& config_file);

// `storage` is the file's "storage" member ({"type", "config"}). For S3
// storage, moves "secretAccessKey" and "sessionToken" out of its config into
// the credential store; other storage is left alone.
Error StoreStorageSecrets(const std::string& config_file, velmora::Json& storage);

// Puts the fields back from the credential store. A config that still holds
// either field in clear is left as it is; one without them and without a
// stored item fails with an error naming the file.
Error RestoreStorageSecrets(const std::string& config_file, velmora::Json& storage);

// Removes the stored item, if any, of S3 storage.
Error DeleteStorageSecrets(const std::string& config_file, const blob::ConnectionInfo& storage);

}  // namespace tavro::repo
