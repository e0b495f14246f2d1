/*
 * Installs configured services that are missing, one after another on the calling thread.
 * `AutoInstallServices` takes the current configuration, `CheckServices` turns each entry into a
 * request, and `PerformingAction` runs status, list, download, install and start for it. Each step
 * depends on the one before, and a failure ends only that service, so the next entry still gets
 * its turn.
 */
#include "server/auto_install.h"

#include "lib/core/log/log.h"

namespace tarvo::server {

namespace {

// One step of the install: false when it failed or did not answer "OK" (both logged with the
// step's own texts).
bool StepSucceeded(const services::Reply& reply, std::string_view failed_text,
                   std::string_view status_text, const std::string& entity) {
  // This test comes first because a failed reply has no `Status` or `Message` to read.
  if (!reply) {
    log::Errorf("{} {}: {}", failed_text, entity, reply.error());
    return false;
  }
  if (reply->Status != "OK") {
    log::Errorf("{}: {}: {}", status_text, reply->Status, reply->Message);
    return false;
  }
  log::Infof("{}", reply->Message);
  return true;
}

}  // namespace

void PerformingAction(const Context& ctx, services::InstallerService& service,
                      models::InstallerRequest req) {
  const std::string entity = req.Desc.Entity;
  log::Debugf("service for checking: {} {}", entity, req.Desc.Version);
  // Both an error and a status other than "OK" count as not present and lead on to the
  // installation.
  if (auto status = service.Status(ctx, req); status && status->Status == "OK") {
    log::Infof("Service: {} {}", entity, status->Message);
    return;
  }

  auto listed = service.List(ctx, req);
  if (!listed) {
    log::Errorf("Get versions list: {}", listed.error());
    return;
  }
  if (listed->Status != "OK") {
    log::Errorf("Get versions list status: {}: {}", listed->Status, listed->Message);
    return;
  }
  // The tests run from left to right, so `back()` below is reached only with a list that exists
  // and has an element.
  if (!listed->Data || !listed->Data->List || listed->Data->List->empty()) return;
  // The configured version served only to see whether the service is present.
  req.Desc.Version = listed->Data->List->back();

  if (!StepSucceeded(service.Download(ctx, req), "Download", "Download status", entity)) return;
  if (!StepSucceeded(service.Install(ctx, req), "Install", "Install status", entity)) return;
  (void)StepSucceeded(service.Start(ctx, req), "Start", "Start status", entity);
}

void CheckServices(const Context& ctx, services::InstallerService& service,
                   const config::ServiceConfig& section) {
  for (const auto& entry : section.InstallServices) {
    if (ctx.Done()) return;
    PerformingAction(ctx, service, models::NewInstallerRequest(entry.Entity, entry.Version));
  }
}

void AutoInstallServices(const Context& ctx, services::InstallerService& service) {
  log::Debugf("autoInstallServices - started");
  // `section` stays in scope for the whole loop, which reads the entries by reference.
  auto section = service.C()->GetCopyCurrentSdkConfig();
  if (!section->InstallServices.empty()) CheckServices(ctx, service, *section);
  log::Debugf("autoInstallServices - stoped");
}

}  // namespace tarvo::server
