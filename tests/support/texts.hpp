// What the programs print, line by line, exactly as they print it (ISO-8859-1: the a-grave of
// "gi\xE0" is one byte), each line with its newline. Every suite takes its expected lines from here,
// so a text is written down once; a whole run, in the order a terminal shows it, is built from them.
// The reports that perror writes are built by harness::report from the program's label.
#pragma once

#include <string>

namespace texts {

// ferlo: what it prints instead of running a line (after its prompt, ">").
namespace ferlo {
inline const std::string cant_execute = "Can't execute\n";
inline const std::string cant_create = "Can't create new process\n";
inline const std::string too_many_arguments = "Too many arguments\n";
inline const std::string line_too_long = "Line too long\n";
inline const std::string null_byte = "Null byte in line\n";
} // namespace ferlo

// gandry: what it writes on standard error when it will not use a path or an input.
namespace gandry {
inline std::string in_use(const std::string &path) { return path + ": in use by another run\n"; }
inline std::string not_private(const std::string &path) { return path + ": not a private FIFO of this user\n"; }
inline std::string own_fifo(const std::string &path)
{
    return path + ": one of this program's own FIFOs, not a file to sort\n";
}
// Something at path that this user may not use: what it is ("a FIFO", "a regular file"), whose,
// and who can take it away (only root, when root owns it).
inline std::string owned(const std::string &path, const std::string &what, const std::string &user, bool by_root)
{
    return path + ": " + what + " of user " + user + "; only " + (by_root ? "" : user + " or ") + "root can remove it\n";
}
} // namespace gandry

// pembrel and gandry: the input, named by path, is one of the program's own channels.
inline std::string own_pipe(const std::string &path) { return path + ": one of this program's own pipes, not a file to sort\n"; }
inline std::string own_fifo(const std::string &path) { return gandry::own_fifo(path); }

// wendro and quorrin: the parent's lines.
inline const std::string parent_forks = "Sono il padre e creo un figlio\n";
inline const std::string parent_writes = "Sono il padre, scrivo nella pipe.\n";
// wendro's child, and what it prints when its read gives end of file (the parent never wrote).
inline const std::string child_received = "figlio -- ricevuto: In bocca al lupo\n";
inline const std::string child_received_nothing = "figlio -- ricevuto: \n";

// karsk, started with the descriptor number fd (as the program was given it).
inline std::string karsk_reads(const std::string &fd) { return "Figlio -- Leggo dal file descriptor numero " + fd + "\n"; }
// What karsk read: count bytes, shown up to the first zero byte among them.
inline std::string karsk_read(int count, const std::string &text)
{
    return "Figlio -- ho letto " + std::to_string(count) + " bytes: " + text + "\n";
}
inline const std::string karsk_end_of_file = "end of file\n";
inline const std::string karsk_usage = "Usage: karsk.x <fd>\n";
// quorrin hands karsk the read end of its pipe, which is 3 when the caller left only 0, 1 and 2 open.
inline const std::string karsk_greeted = karsk_reads("3") + karsk_read(17, "In bocca al lupo");

inline const std::string wendro_run = parent_forks + parent_writes + child_received;
inline const std::string quorrin_run = parent_forks + parent_writes + karsk_greeted;

// torvel.
inline std::string torvel_goes_to_sleep(long seconds) { return "Vado a dormire per " + std::to_string(seconds) + " secondi.\n"; }
inline const std::string torvel_wakes = "Sveglia, bip bip bip ... bip!!!\n";
inline const std::string torvel_rested = "Che bella dormita, come sono riposato!\n";
inline const std::string torvel_usage = "Usage: torvel.x <secs>\n";
inline std::string torvel_run(long seconds) { return torvel_goes_to_sleep(seconds) + torvel_wakes + torvel_rested; }

// The signal report of both relays: the number, and the sender guessed from it.
inline std::string signal_report(int number, int child)
{
    return "**SIGNAL**: Ho ricevuto il segnale numero " + std::to_string(number) + " dal figlio " +
           std::to_string(child) + ", spero!\n";
}
inline const std::string report_10 = signal_report(10, 1);
inline const std::string report_12 = signal_report(12, 2);

// What a relay's parent writes on standard error when child n ended before its part was done:
// with an exit status, or killed by a signal.
inline std::string child_exited_early(int n, int status)
{
    return "figlio " + std::to_string(n) + ": terminato prima del tempo (stato " + std::to_string(status) + ")\n";
}
inline std::string child_killed_early(int n, int signal)
{
    return "figlio " + std::to_string(n) + ": terminato prima del tempo (segnale " + std::to_string(signal) + ")\n";
}

// varnet.
namespace varnet {
inline const std::string registers = "Sono il padre, mi registro per catturare il segnale SIGUSR1\n";
inline const std::string created = "Sono il padre e ho gi\xE0 creato i due figli\n";
inline const std::string first_sends = "Sono il primo figlio e invio il segnale\n";
inline const std::string second_registers = "Sono il secondo figlio e mi registro per catturare il segnale\n";
inline const std::string relays = "Sono il padre, invio il segnale al figlio numero 2\n";
inline const std::string waits = "Sono il padre, attendo la terminazione del figlio numero 2\n";
inline const std::string handled = "Sono il secondo figlio e ho gestito il segnale\n";
inline const std::string leaves = "Sono il padre, esco.\n";
inline const std::string run = registers + created + first_sends + second_registers + report_10 + relays + waits +
                               report_10 + handled + leaves;
} // namespace varnet

// tolvane.
namespace tolvane {
inline const std::string registers = "PADRE     : mi registro per catturare i segnali dei miei figli.\n";
inline const std::string created = "PADRE     : ho gi\xE0 creato i due figli. Aspetto che si parlino. \n";
inline const std::string first_registers = "FIGLIO 1  : mi registro per ricevere la risposta di mio fratello.\n";
inline const std::string second_registers = "FIGLIO 2  : mi registro per catturare il segnale di mio fratello.\n";
inline const std::string asks = "FIGLIO 1  : invio il segnale SIGUSR1 a mio fratello passando per mio padre.\n";
inline const std::string first_waits = "FIGLIO 1  : attendo la risposta da mio fratello.\n";
inline const std::string passes_question =
    "PADRE     : ho ricevuto il segnale dal figlio 1, lo invio al figlio 2 e aspetto la sua risposta.\n";
inline const std::string answers =
    "FIGLIO 2  : ho gestito il segnale, ora rispondo a mio fratello passando per il padre, bye.\n";
inline const std::string passes_answer = "PADRE     : ho ricevuto la risposta del figlio 2, invio il segnale al figlio 1.\n";
inline const std::string waits = "PADRE     : attendo la terminazione dei figli\n";
inline const std::string woken = "FIGLIO 1  : sono stato svegliato dal segnale di ritorno di mio fratello, bye.\n";
inline const std::string leaves = "PADRE     : bye.\n";
inline const std::string run = registers + created + first_registers + second_registers + asks + first_waits +
                               report_10 + passes_question + report_10 + answers + report_12 + passes_answer +
                               waits + report_12 + woken + leaves;
} // namespace tolvane

// osserva: the headings of its report's sections, and its usage line.
namespace osserva {
inline const std::string processes = "1. Processes (P is the command, P.1 its first child, P.1.2 the second child of P.1)\n";
inline const std::string channels = "2. Channels\n";
inline const std::string signals = "3. Signals\n";
inline const std::string timeline = "4. Timeline\n";
inline const std::string no_signals = signals + "No signals.\n";
inline const std::string interrupted = "The run was interrupted: this is what was recorded until the command was ended.\n";
inline const std::string usage =
    "usage: osserva.x [OPTION]... [--] COMMAND [ARGS...]\n";
// The last section for a parent that waits for its child, which reads a pipe whose write end the
// parent still holds (the corpus's hang_wait_chain, and records of it).
inline const std::string wait_chain_told =
    "5. What went wrong\n"
    "P.1 waits in a read of pipe A (descriptor 3) for data or end of file, but a write end is still open:\n"
    "    P holds one as descriptor 4, and waits for P.1 to end (wait4). Each waits for the other: write\n"
    "    and close the write end before waiting for the child.\n";
} // namespace osserva

} // namespace texts
