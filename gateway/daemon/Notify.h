// Tells systemd (Type=notify) where ptzd is: serving, reloading, stopping.
// Without $NOTIFY_SOCKET each call does nothing.
#ifndef QUORVALE_GATEWAY_NOTIFY_H
#define QUORVALE_GATEWAY_NOTIFY_H

namespace gateway {

void NotifyReady();
// Before a reload; NotifyReady() again when it is done.
void NotifyReloading();
void NotifyStopping();

}  // namespace gateway

#endif
