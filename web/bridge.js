// The page's one door to the rest of the program: the shell's bridge object, which the shell
// installs as `__velmorin` before any of the page's scripts run. Every call is a named command with
// a JSON object of arguments, answered by a promise; plug-in commands are named "plugin:command".
// The module keeps no state: every call is one exchange with the shell.

const shell = () => globalThis.__velmorin;

// Calls `cmd` with `args`; the promise settles with the command's JSON value, or rejects with its
// one error text.
export function invoke(cmd, args = {}) {
  return shell().invoke(cmd, args);
}

// Registers `callback` with the shell; the numeric id by which the shell calls it back.
export function transformCallback(callback, once = false) {
  return shell().transformCallback(callback, once);
}

// Subscribes `handler` to the event `event` from any window or the application. Resolves to an
// asynchronous function that ends the subscription. A third argument is accepted and ignored.
export async function listen(event, handler, options) {
  void options;
  const eventId = await invoke('event:listen', { event, handler: transformCallback(handler) });
  return () => unlisten(event, eventId);
}

// Ends one subscription: the page-side listener goes at once, before the shell has answered, so no
// later delivery reaches it even when the command fails.
export async function unlisten(event, eventId) {
  shell().event.unregisterListener(event, eventId);
  await invoke('event:unlisten', { event, eventId });
}

// The file-open dialog. Resolves to null when cancelled, a path, or an array of paths when
// `options.multiple` is true. The options object is frozen before it is sent.
export function openDialog(options = {}) {
  if (options !== null && typeof options === 'object') Object.freeze(options);
  return invoke('dialog:open', { options });
}

// The application's version text.
export function appVersion() {
  return invoke('app:version', {});
}

// Starts the platform's own, user-visible update check.
export function checkForUpdates() {
  return invoke('updater:check_for_updates', {});
}

// The print dialog for the page; the shell runs it in place of the web view's own.
export function printPage() {
  return invoke('webview:print', {});
}

// A modal alert with `message`; the shell shows it in place of the web view's own.
export function showAlert(message) {
  return invoke('dialog:message', { message });
}

// The one text that a failure carries: a command's rejection is its text already; anything thrown
// inside the page gives its message.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
