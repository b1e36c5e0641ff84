#pragma once

#include <QByteArray>
#include <QList>

class PcLinks;
struct LinkedPc;

// Whom a command or a directive is for: the newest PC (the default), every
// linked PC, or one PC by its name (any case) or address (with or without
// ":port").
struct Target
{
    enum class Kind { Newest, All, Named };
    Kind kind = Kind::Newest;
    QByteArray name; // a PC's name or its address

    // As written after "@" or ".to": nothing, "all" or a PC.
    static Target named(const QByteArray &name);

    // Whether it takes in the PC of that name and address, the newest linked
    // or not.
    bool matches(const QByteArray &pcName, const QByteArray &address, bool newest) const;
    bool takesIn(const PcLinks &links, const LinkedPc &pc) const;
    // The PCs a step goes to; logs why there are none, naming `what`.
    QList<LinkedPc *> resolve(const PcLinks &links, const QByteArray &what) const;
    // For the log: "the newest PC (pc-07)", "every linked PC" or the name.
    QByteArray describe(const PcLinks &links) const;
};
