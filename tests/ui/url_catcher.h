#pragma once
// Takes the URLs the window asks the desktop to open, so no browser starts.

#include <QObject>
#include <QUrl>
#include <vector>

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};
