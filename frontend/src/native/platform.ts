// Which system the program runs on, as the native side names it: the account service's word for
// this computer (the X-Platform header) and what the page's texts call the system.
import { appPlatform } from './commands';

/** The system's name when the native side cannot tell (no host, an older host). */
export const DEFAULT_PLATFORM = 'windows';

// One question per host: the answer never changes while the program runs.
const answers = new WeakMap<object, Promise<string>>();

/** The system's name ("windows", "linux"), asked of the native side once and then remembered. */
export function systemPlatform(): Promise<string> {
  const host = typeof window === 'undefined' ? undefined : window.__KARVESSA__;
  if (!host) return Promise.resolve(DEFAULT_PLATFORM);
  let answer = answers.get(host);
  if (!answer) {
    answer = appPlatform().then(
      (name) => (typeof name === 'string' && /^[a-z]+$/.test(name) ? name : DEFAULT_PLATFORM),
      () => DEFAULT_PLATFORM,
    );
    answers.set(host, answer);
  }
  return answer;
}
