#pragma once

#include <QByteArray>
#include <QtGlobal>

// The client's fresh link keys, drawn from the kernel's random source: no
// state here, nothing to seed.

// Eight characters from "0123456789ABCDEF".
QByteArray makeKey();

// Sign-and-magnitude hexadecimal: bit 31 is the sign, bits 0 to 30 the
// magnitude of the value (not two's complement). Always eight upper-case digits.
QByteArray integerToHex(qint32 value);
