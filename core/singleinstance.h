#pragma once

#include <QByteArray>

// One Orbin per desktop session: the first to start holds a file lock on a
// file named after the X display, for as long as it runs (the kernel drops
// the lock when the process ends, however it ends).
class SingleInstance
{
public:
    // The lock file for `display` (the DISPLAY variable) in `runtimeFolder`
    // (XDG_RUNTIME_DIR), or in /tmp with the user id in its name when that is empty.
    static QByteArray lockFileName(const QByteArray &display, const QByteArray &runtimeFolder);

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when this process now holds the lock; false when another one does
    // or the file cannot be opened (`error` says which).
    bool acquire(const QByteArray &fileName, QByteArray &error);

private:
    int m_fd = -1;
};
