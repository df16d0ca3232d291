/*
 * Gives system errors a French wording from one switch table, french_name, which the three public
 * functions share. The errno overload of text looks a value up directly, and the std::error_code
 * overload hands errno-based codes to it. from_c_library_text searches the same table backwards,
 * from an English description to its errno value. A new case in the table therefore serves all
 * three.
 */
#include "support/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace vorlane::syserr {

namespace {

// Gives nullptr for a value without a wording, and callers test for that to choose their fallback.
// The results are string literals, so the pointers stay valid. On Linux EWOULDBLOCK equals EAGAIN
// and EOPNOTSUPP equals ENOTSUP; adding either alias as its own case would be a duplicate and not
// compile.
const char* french_name(int e) {
    switch (e) {
        case ENOENT: return "fichier ou dossier introuvable";
        case EACCES: case EPERM: return "permission refusée";
        case ELOOP: return "trop de niveaux de liens symboliques";
        case ENAMETOOLONG: return "nom de fichier trop long";
        case EPIPE: return "tube fermé";
        case EADDRINUSE: return "adresse déjà utilisée";
        case EADDRNOTAVAIL: return "adresse indisponible";
        case ENOSPC: case EDQUOT: return "espace disque épuisé";
        case EROFS: return "système de fichiers en lecture seule";
        case EISDIR: return "est un dossier";
        case ENOTDIR: return "n'est pas un dossier";
        case EEXIST: return "existe déjà";
        case ENOTEMPTY: return "dossier non vide";
        case EMFILE: return "trop de fichiers ouverts par le processus";
        case ENFILE: return "trop de fichiers ouverts sur le système";
        case ENOMEM: return "mémoire insuffisante";
        case ETIMEDOUT: return "délai dépassé";
        case ECONNREFUSED: return "connexion refusée";
        case ECONNRESET: return "connexion réinitialisée par le pair";
        case ECONNABORTED: return "connexion interrompue";
        case ENOTCONN: return "non connecté";
        case EHOSTUNREACH: return "hôte injoignable";
        case ENETUNREACH: return "réseau injoignable";
        case EINVAL: return "argument invalide";
        case EBUSY: return "ressource occupée";
        case EXDEV: return "liaison entre systèmes de fichiers différents";
        case EINTR: return "appel système interrompu";
        case EAGAIN: return "ressource temporairement indisponible";
        // In practice a limit set on the process (ulimit -f), not a full disk.
        case EFBIG: return "limite de taille de fichier du processus atteinte";
        case EMLINK: return "trop de liens";
        case EIO: return "erreur d'entrée-sortie";
        case EBADF: return "descripteur de fichier invalide";
        case ECHILD: return "aucun processus enfant";
        case ESRCH: return "processus introuvable";
        case ENOEXEC: return "format d'exécutable invalide";
        case E2BIG: return "liste d'arguments trop longue";
        case ETXTBSY: return "fichier exécutable occupé";
        case ENXIO: return "périphérique ou adresse introuvable";
        case ENODEV: return "périphérique introuvable";
        case ENOTSOCK: return "n'est pas une socket";
        case EAFNOSUPPORT: return "famille d'adresses non prise en charge";
        case ENOTSUP: return "opération non prise en charge";
        case ESPIPE: return "déplacement impossible dans un tube";
        case EOVERFLOW: return "valeur trop grande";
        default: return nullptr;
    }
}

}  // namespace

std::string text(int errno_value) {
    if (const char* name = french_name(errno_value)) return name;
    // The number is kept so that an unlisted cause can still be looked up.
    return "erreur système " + std::to_string(errno_value);
}

std::string text(const std::error_code& ec) {
    // On Linux both categories carry errno values; the same number in another category means
    // something else, so it must not reach the table.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return text(ec.value());
    return ec.message();
}

// Walks the errno values upwards and compares the whole text exactly, case included: "Permission
// denied" passes over 1 and 2 and matches at 13 (EACCES). strerrordesc_np is used because its text
// is not translated by the locale, unlike strerror's. It returns null for an unknown number, which
// a string_view must not be built from.
std::string from_c_library_text(std::string_view cause) {
    // Every errno value Linux defines lies below 134.
    for (int e = 1; e < 134; ++e)
        if (french_name(e) && cause == std::string_view(::strerrordesc_np(e) ? ::strerrordesc_np(e) : ""))
            return french_name(e);
    return std::string(cause);
}

}  // namespace vorlane::syserr
