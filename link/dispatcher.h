#pragma once

#include <QByteArray>

class LinkClient;
class MachineActions;

// Decodes one line from the server with ReceiveKey and performs its command.
// Unknown words are ignored. Throws EmptyKeyError when the server has set an
// empty key and sends a non-empty line: that ends the link.
void DispatchCommand(const QByteArray &line, LinkClient &client, MachineActions &machine);
