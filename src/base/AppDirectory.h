#pragma once

#include <QString>

// Which folder is the application directory (application.ini, users.config, the key file,
// about.html, qss/) when no --dir is given.
//
// A portable copy, a writable folder holding the executable, keeps its files beside the
// executable. An installed copy cannot (and must not write into bin/ even when it could, as
// root or in a ~/.local install): it uses the per-user data location, which is created on
// first start and seeded with the files the installation ships.
namespace AppDirectory {

// Where an installation keeps the shipped files, relative to the executable's directory
// (<prefix>/share/palaverkit for <prefix>/bin).
QString installedDataDir(const QString& executableDir);

// The executable belongs to an installation: the shipped files are where installedDataDir says.
bool isInstalled(const QString& executableDir);

// executableDir for a portable copy; perUserDir when executableDir is not writable or is an
// installation's bin folder.
QString choose(const QString& executableDir, const QString& perUserDir);

// Creates dir (and its parents) when missing and makes it accessible to its owner alone
// (0700, also when it existed), then copies about.html and the files of qss/
// from seedDir that dir does not have yet; a file the user has is never replaced. A seed
// file that cannot be copied is skipped: the application works without it. False, with a
// message in *error, when dir cannot be created or written.
bool prepare(const QString& dir, const QString& seedDir, QString* error);

// choose() with QStandardPaths::AppDataLocation (the application name must be set), then
// prepare() when the per-user folder is chosen. Empty, with a message in *error, on failure.
QString resolve(const QString& executableDir, QString* error);

} // namespace AppDirectory
