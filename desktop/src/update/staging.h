// The update's own working names beside the program folder, and their removal.
//
// An install unpacks into "<folder>.update-<token>" from the archive
// "<folder>.update-<token>.tar.gz" (a token is 32 lowercase hexadecimal
// characters), and an update's old entries go by way of such a folder when
// they are removed. Nothing else beside the folder carries such a name, so
// whatever does is the update's and can go at the next start.
#pragma once

#include <filesystem>

namespace pelk::update {

/// A new, unused path "<folder>.update-<token>" beside the folder `app_dir`.
std::filesystem::path staging_folder(const std::filesystem::path& app_dir);

/// A new, unused path "<folder>.update-<token>.tar.gz" beside the folder `app_dir`.
std::filesystem::path staging_archive(const std::filesystem::path& app_dir);

/// Removes the file, link or folder tree at `path` without following any link
/// in it; false when something couldn't be removed.
bool remove_tree(const std::filesystem::path& path);

/// Removes every staging folder and archive beside `app_dir` that an update
/// left (a folder of a staging folder's name, a regular file of an archive's
/// name; a link of either name is left alone).
void remove_update_leftovers(const std::filesystem::path& app_dir);

}  // namespace pelk::update
