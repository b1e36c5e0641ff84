/*
 * Decides which linked PCs a command or directive goes to. named turns the text after "@" or ".to"
 * into a Target, matches and takesIn test it against one PC, using the links' newest PC for the
 * default kind, and resolve gathers every match from PcLinks and logs why none qualify. describe
 * words the target for the log.
 */
#include "target.h"

#include "eventlog.h"
#include "pclinks.h"
#include "textescapes.h"

Target Target::named(const QByteArray &name)
{
    // An empty name yields the default Newest target.
    if (name.isEmpty())
        return {};
    return {name.compare("all", Qt::CaseInsensitive) == 0 ? Kind::All : Kind::Named, name};
}

bool Target::matches(const QByteArray &pcName, const QByteArray &address, bool newest) const
{
    switch (kind) {
    case Kind::Newest:
        return newest;
    case Kind::All:
        return true;
    case Kind::Named:
        // A PC with no name yet is never matched by name, only by address; "PC-07" matches
        // "pc-07".
        if (!pcName.isEmpty() && pcName.compare(name, Qt::CaseInsensitive) == 0)
            return true;
        // "address:port" or the address alone
        return address == name || address.left(address.lastIndexOf(':')) == name;
    }
    return false;
}

bool Target::takesIn(const PcLinks &links, const LinkedPc &pc) const
{
    return matches(pc.name, pc.address, &pc == links.newest());
}

QList<LinkedPc *> Target::resolve(const PcLinks &links, const QByteArray &what) const
{
    QList<LinkedPc *> found;
    for (const auto &pc : links.pcs()) {
        if (takesIn(links, *pc))
            found.append(pc.get());
    }
    // The log tells "nothing linked" apart from "nothing matched".
    if (links.pcs().empty()) {
        logEvent("... not connected: " + what);
    } else if (found.isEmpty()) {
        logEvent("... no PC " + showText(name, MaxPcName) + " linked: " + what);
    } else if (kind == Kind::Named && found.size() > 1) {
        // Two PCs of the same name (one system image on both): the address
        // tells them apart.
        QByteArrayList addresses;
        for (const LinkedPc *pc : std::as_const(found))
            addresses.append(pc->address);
        logEvent("... " + QByteArray::number(found.size()) + " PCs answer to " + showText(name, MaxPcName)
                 + ", name one by its address (" + addresses.join(", ") + "): " + what);
        // An ambiguous name sends the step to no PC rather than to all of them.
        found.clear();
    }
    return found;
}

QByteArray Target::describe(const PcLinks &links) const
{
    switch (kind) {
    case Kind::Newest: {
        const LinkedPc *const pc = links.newest();
        return "the newest PC" + (pc ? " (" + showText(PcLinks::shownName(*pc), MaxPcName) + ')' : QByteArray());
    }
    case Kind::All:
        return "every linked PC";
    case Kind::Named:
        return showText(name, MaxPcName);
    }
    return {};
}
