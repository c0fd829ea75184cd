#pragma once
// Files that only the user who runs the till may read: the store and its companions hold the sales and
// the digests of the login codes.

#include <filesystem>

namespace tavrik::platform {

// Creates the file empty when it is missing, readable and writable by its owner only, and narrows an
// existing one (and its "-wal", "-shm" and "-journal" companions) to its owner. On Windows the data
// folder under the user's profile is already the user's own; nothing changes there.
void ownerOnly(const std::filesystem::path& file);
// Narrows an existing folder to its owner (read, write, enter). Windows: nothing to do, as above.
void ownerOnlyFolder(const std::filesystem::path& folder);

} // namespace tavrik::platform
