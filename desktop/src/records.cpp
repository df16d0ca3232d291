/*
 * Builds the idle recovery view; fields left unset keep their defaults.
 */
#include "records.hpp"

namespace vorlane::desktop {

OrchRecoveryDto idle_recovery() {
    OrchRecoveryDto dto;
    dto.status = "idle";
    dto.message = "Aucune construction en attente";
    return dto;
}

}  // namespace vorlane::desktop
