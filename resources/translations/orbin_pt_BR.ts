<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>Guidance</name>
    <message>
        <location filename="../../windows/guidance.cpp" line="+22"/>
        <source>No connection to the counter. Please ask at the counter.</source>
        <extracomment>Lock screen, centred in its lower third: the PC cannot reach the café&apos;s server.</extracomment>
        <translation>Sem conexão com o balcão. Por favor, pergunte no balcão.</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>To use this PC, please ask at the counter.</source>
        <extracomment>Lock screen, centred in its lower third: the staff at the counter open sessions.</extracomment>
        <translation>Para usar este PC, pergunte no balcão, por favor.</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>Press %1 to begin your session.</source>
        <extracomment>Lock screen, centred in its lower third; %1 is the Start button&apos;s caption.</extracomment>
        <translation>Pressione “%1” para começar sua sessão.</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>Your session is starting. Please wait.</source>
        <extracomment>Lock screen, centred in its lower third: the customer&apos;s desktop is on its way.</extracomment>
        <translation>Sua sessão está começando. Aguarde, por favor.</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>This PC is out of order. Please ask at the counter.</source>
        <extracomment>Lock screen, centred in its lower third: no session can start on this PC.</extracomment>
        <translation>Este PC está fora de serviço. Por favor, pergunte no balcão.</translation>
    </message>
</context>
<context>
    <name>LockWindow</name>
    <message>
        <location filename="../../windows/lockwindow.cpp" line="+35"/>
        <source>* Offline *</source>
        <extracomment>The lock window&apos;s status line while the PC has no link to the café&apos;s server.</extracomment>
        <translation>* Sem conexão *</translation>
    </message>
    <message>
        <location line="+185"/>
        <source>Start</source>
        <extracomment>Button on the lock screen: asks the café&apos;s server to open a session on this PC.</extracomment>
        <translation>Iniciar</translation>
    </message>
    <message>
        <location line="+70"/>
        <source>Enter password:</source>
        <extracomment>The attendant&apos;s password panel; the field follows on the same line (88 px).</extracomment>
        <translation>Digite a senha:</translation>
    </message>
    <message>
        <location line="+12"/>
        <source>OK</source>
        <extracomment>Accepts the attendant&apos;s password.</extracomment>
        <translation>OK</translation>
    </message>
    <message>
        <location line="+6"/>
        <source>Cancel</source>
        <extracomment>Closes the password panel.</extracomment>
        <translation>Cancelar</translation>
    </message>
    <message>
        <location line="-66"/>
        <source>Initialization ...</source>
        <extracomment>Shown on the lock screen until the PC has found the café&apos;s server.</extracomment>
        <translation>Inicializando ...</translation>
    </message>
    <message>
        <location line="+98"/>
        <source>Wayland session: this PC cannot be locked</source>
        <extracomment>On the status line when the desktop runs Wayland, where no program can lock the screen.</extracomment>
        <translation>Sessão Wayland: este PC não pode ser bloqueado</translation>
    </message>
    <message>
        <location line="+20"/>
        <source>Out of order: no session can start on this PC. Please ask at the desk.</source>
        <extracomment>On the lock screen&apos;s status line when the PC refused to start the customer&apos;s session; it stays until a session starts.</extracomment>
        <translation>Fora de serviço: nenhuma sessão pode ser iniciada neste PC. Pergunte no balcão.</translation>
    </message>
    <message>
        <location line="+123"/>
        <source>Too many attempts. Wait %1 s.</source>
        <extracomment>Under the password field after too many wrong passwords; %1 is the number of seconds left.</extracomment>
        <translation>Muitas tentativas. Aguarde %1 s.</translation>
    </message>
</context>
<context>
    <name>LogoutConfirmation</name>
    <message>
        <location filename="../../windows/logoutconfirmation.cpp" line="+24"/>
        <source>Confirmation</source>
        <extracomment>Title of the question asked before the session ends.</extracomment>
        <translation>Confirmação</translation>
    </message>
    <message>
        <location line="+22"/>
        <source>Do you want to logout and pay?</source>
        <extracomment>Asked before the session ends and the customer pays at the desk.</extracomment>
        <translation>Deseja encerrar a sessão e pagar?</translation>
    </message>
    <message>
        <location line="+6"/>
        <source>Yes</source>
        <extracomment>Ends the session (73 px button with an icon).</extracomment>
        <translation>Sim</translation>
    </message>
    <message>
        <location line="+10"/>
        <source>No</source>
        <extracomment>Keeps the session going (73 px button with an icon).</extracomment>
        <translation>Não</translation>
    </message>
</context>
<context>
    <name>MessageWindow</name>
    <message>
        <location filename="../../windows/messagewindow.cpp" line="+41"/>
        <source>Received at %1</source>
        <extracomment>Modern message window, above the text; %1 is the time the message came (hours and minutes).</extracomment>
        <translation>Recebida às %1</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>OK</source>
        <extracomment>Modern message window: closes it.</extracomment>
        <translation>OK</translation>
    </message>
    <message>
        <location line="+28"/>
        <source>Message from: </source>
        <extracomment>Before the sender&apos;s name, as the server gives it, in a message window&apos;s title and text.</extracomment>
        <translation>Mensagem de: </translation>
    </message>
</context>
<context>
    <name>SessionPanel</name>
    <message>
        <location filename="../../windows/sessionpanel.cpp" line="+115"/>
        <source>Time left:</source>
        <extracomment>Modern session window, above the time left before the session&apos;s limit (hours:minutes).</extracomment>
        <translation>Tempo restante:</translation>
    </message>
</context>
<context>
    <name>SessionWindow</name>
    <message>
        <location line="-78"/>
        <location filename="../../windows/sessionwindow.cpp" line="+37"/>
        <source>Time:</source>
        <extracomment>Session window caption, at most 30 px (about five letters): the time used so far; the server&apos;s figure follows.</extracomment>
        <translation>Uso:</translation>
    </message>
    <message>
        <location line="+6"/>
        <location filename="../../windows/sessionwindow.cpp" line="+3"/>
        <source>Price:</source>
        <extracomment>Session window caption, at most 30 px: the amount to pay so far; the server&apos;s figure follows.</extracomment>
        <translation>Valor:</translation>
    </message>
    <message>
        <location line="+77"/>
        <location filename="../../windows/sessionwindow.cpp" line="+4"/>
        <source>Limit:</source>
        <extracomment>Session window caption, at most 30 px: the session&apos;s time or money limit; the server&apos;s figure follows.</extracomment>
        <translation>Máx.:</translation>
    </message>
    <message>
        <location line="-74"/>
        <location filename="../../windows/sessionwindow.cpp" line="+4"/>
        <source>Logout</source>
        <extracomment>Session window button (105 px with a padlock): ends the session and pays, after a question.</extracomment>
        <translation>Encerrar sessão</translation>
    </message>
    <message>
        <location line="+9"/>
        <location filename="../../windows/sessionwindow.cpp" line="+26"/>
        <source>Server offline</source>
        <extracomment>Session window, in red where the web link was (105 px): the link to the café&apos;s server is lost; the session goes on.</extracomment>
        <translation>Sem servidor</translation>
    </message>
</context>
</TS>
