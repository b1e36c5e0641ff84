#pragma once

#include <QByteArray>
#include <QtGlobal>

// The client's fresh link keys. The generator belongs to this module alone and
// is seeded once at start-up from the clock in whole seconds, so the keys of a
// run depend only on the second in which the process started.

void SeedKeyGenerator(quint64 secondsSinceEpoch);
void SeedKeyGeneratorFromClock();

// Eight characters from "0123456789ABCDEF".
QByteArray MakeKey();

// Sign-and-magnitude hexadecimal: bit 31 is the sign, bits 0 to 30 the
// magnitude of the value (not two's complement). Always eight upper-case digits.
QByteArray IntegerToHex(qint32 value);
