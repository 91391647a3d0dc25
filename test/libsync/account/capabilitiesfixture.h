/*
 * Holds two JSON answers as raw string constants: a full one that fills in every section it names,
 * and a sparse one that leaves out whole sections and single keys. Both begin directly at keys
 * such as "core", so a consumer has to be given the capabilities object itself, without outer
 * wrappers. The unnamed namespace gives each source file that includes them its own copy, so
 * several can do so without clashing at link time.
 */
#pragma once

// Capabilities answers for tst_capabilities, kept apart because moc does not read raw strings.
namespace {

// The part of an "ocs/v1.php/cloud/capabilities" answer below "ocs/data/capabilities".
const char fullFixture[] = R"({
  "core": {"pollinterval": 60, "webdav-root": "remote.php/webdav", "status": {"version": "30.0.4"}},
  "files_sharing": {
    "api_enabled": true, "resharing": true, "default_permissions": 31,
    "public": {"enabled": true,
               "password": {"enforced": true, "askForOptionalPassword": false},
               "expire_date": {"enabled": true, "days": 7, "enforced": true},
               "expire_date_internal": {"enabled": true, "days": 14, "enforced": false},
               "expire_date_remote": {"enabled": true, "days": 21, "enforced": true}},
    "sharebymail": {"password": {"enabled": true, "enforced": true}}
  },
  "files": {"locking": "1.0", "api-feature-lock-type": true, "bigfilechunking": true,
            "chunked_upload": {"max_size": 104857600, "max_parallel_count": 4},
            "blacklisted_files": [".htaccess"],
            "forbidden_filename_characters": ["\\", "/", ":"],
            "forbidden_filename_basenames": ["con", "prn"],
            "forbidden_filenames": [".htaccess"],
            "forbidden_filename_extensions": [" ", ".filepart"],
            "directEditing": {"url": "https://cloud.example/ocs/v2.php/apps/files/api/v1/directEditing", "etag": "abc"}},
  "end-to-end-encryption": {"enabled": true, "api-version": "2.0"},
  "notify_push": {"type": ["files", "activities", "notifications"],
                  "endpoints": {"websocket": "wss://cloud.example/push/ws"}},
  "activity": {"apiv2": ["filters"]},
  "notifications": {"ocs-endpoints": ["list", "get"]},
  "user_status": {"enabled": true, "supports_emoji": true, "supports_busy": false},
  "groupfolders": {"hasGroupFolders": true},
  "glimmet": {"enabled": true}
})";

// Combines incomplete or disagreeing settings: sharing is off while its "public" part is on,
// encryption is enabled without an "api-version", the push types lack "files" and come with no
// endpoints, and emoji support is claimed by a disabled user status.
const char sparseFixture[] = R"({
  "core": {"status": {"version": "25.0.0"}},
  "files_sharing": {"api_enabled": false, "public": {"enabled": true}},
  "end-to-end-encryption": {"enabled": true},
  "notify_push": {"type": ["activities"]},
  "user_status": {"enabled": false, "supports_emoji": true}
})";

} // namespace
