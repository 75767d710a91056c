// Names that stay out of sync in both directions.
//
// Operating systems, office programs, editors and browsers leave files and
// folders behind (system folders, Finder and Explorer metadata, lock, swap
// and backup files, partial downloads, temporary files). They are known by
// name alone: MatchCloudDriveExclusion keeps no state. The rules are tried
// in order and the first match wins; their patterns are compiled once, and
// Init reports a pattern that does not compile so that start-up can stop.
//
// Safe to call from any thread once Init has run (or implicitly on first use).
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace orveldrive::ignore {

using CloudDriveExclusionRule = std::string_view;

// Any element whose name is not valid UTF-8. The macOS file systems refuse
// such names; others store names as raw bytes, and the service's names are
// text, so such an entry could only be synchronised under another name.
inline constexpr CloudDriveExclusionRule kInvalidUTF8Name = "invalid_utf8_name";

// Folder rules (tested on directory elements).
inline constexpr CloudDriveExclusionRule kMacOSSystemDir = "macos_system_dir";
inline constexpr CloudDriveExclusionRule kWindowsSystemDir = "windows_system_dir";
// Name rules (tested on the base name of files and directories).
inline constexpr CloudDriveExclusionRule kDSStore = "ds_store";
inline constexpr CloudDriveExclusionRule kFinderIcon = "finder_icon";
inline constexpr CloudDriveExclusionRule kAppleDouble = "apple_double";
inline constexpr CloudDriveExclusionRule kWindowsThumbnail = "windows_thumbnail";
inline constexpr CloudDriveExclusionRule kDesktopIni = "desktop_ini";
inline constexpr CloudDriveExclusionRule kOfficeLock = "office_lock";
inline constexpr CloudDriveExclusionRule kLibreOfficeLock = "libreoffice_lock";
inline constexpr CloudDriveExclusionRule kVimSwap = "vim_swap";
inline constexpr CloudDriveExclusionRule kEditorBackup = "editor_backup";
inline constexpr CloudDriveExclusionRule kIncompleteDownload = "incomplete_download";
inline constexpr CloudDriveExclusionRule kTemporaryFile = "temporary_file";

// Compiles the rule patterns (once). An error names the pattern that does
// not compile; the process must not start then.
base::Error Init();

// The first rule that matches the logical path ("\" counts as "/"), or
// ("", false). The last element of a file is its name and is not tested
// as a folder.
std::pair<CloudDriveExclusionRule, bool> MatchCloudDriveExclusion(std::string_view logical_path, bool is_directory);

// Whether pattern compiles as a rule pattern; the error says why not.
base::Error CheckPattern(std::string_view pattern);

}  // namespace orveldrive::ignore
