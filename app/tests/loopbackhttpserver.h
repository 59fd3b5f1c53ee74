/*
 * Serves canned HTTP replies on the loopback address to tests: each connection's bytes gather in a
 * buffer of its own until the headers end, then the request is kept and answered from the public
 * status, body and announceLength fields, and the socket closes. The buffer and socket are freed
 * when the peer disconnects.
 */
#ifndef LOOPBACKHTTPSERVER_H
#define LOOPBACKHTTPSERVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

// A one-answer HTTP/1.1 server on 127.0.0.1: every request gets the configured status
// and body, then the connection closes. The raw requests are kept for inspection.
class LoopbackHttpServer : public QObject {
public:
    LoopbackHttpServer() {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->setParent(this);
                // Held on the heap so both lambdas share it; the disconnected handler deletes it.
                auto* request = new QByteArray;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    request->append(socket->readAll());
                    // Answers once the blank line ending the headers arrives; any request body
                    // after it is not awaited.
                    if (!request->contains("\r\n\r\n"))
                        return;
                    requests.append(*request);
                    answer(socket);
                });
                connect(socket, &QTcpSocket::disconnected, socket, [socket, request] {
                    delete request;
                    socket->deleteLater();
                });
            }
        });
    }

    // Port 0 lets the system choose a free port, so call start() before port() or url().
    bool start() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    QString url(const char* path = "/velarin.xml") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QLatin1String(path));
    }

    int status = 200;
    QByteArray body;
    bool announceLength = true;  // false: the body ends when the connection closes
    QList<QByteArray> requests;

private:
    void answer(QTcpSocket* socket) {
        // Any status but 200 gets "Error", e.g. 404 gives "HTTP/1.1 404 Error".
        const QByteArray reason = status == 200 ? "OK" : "Error";
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
        head += "Content-Type: text/xml\r\n";
        if (announceLength)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        socket->write(body);
        socket->disconnectFromHost();
    }

    QTcpServer server;
};

#endif  // LOOPBACKHTTPSERVER_H
