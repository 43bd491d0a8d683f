// Build-time settings, read from the environment when the page is built:
//   VITE_API_BASE   the account service, e.g. https://api.example.com/v1 (no trailing slash)
//   VITE_SITE_BASE  the provider's website, the base of every website link

export const LOCAL_API_BASE = 'http://localhost:3000/v1';

export interface ApiBaseSetting {
  base: string;
  /** Set when the base points at this machine: the build is not for release. */
  warning: string | null;
}

export function resolveApiBase(raw: string | undefined): ApiBaseSetting {
  const trimmed = (raw ?? '').trim();
  const base = trimmed === '' ? LOCAL_API_BASE : trimmed;
  const local = base.includes('localhost') || base.includes('127.0.0.1');
  return {
    base,
    warning: local
      ? `[desktop] API base ${base} is not a production API; build the page again with VITE_API_BASE set to the production API base.`
      : null,
  };
}

const apiSetting = resolveApiBase(import.meta.env.VITE_API_BASE);
if (apiSetting.warning) console.warn(apiSetting.warning);

export const API_BASE = apiSetting.base;

export const SITE_BASE: string = (import.meta.env.VITE_SITE_BASE ?? 'https://karvessavpn.com').trim();

/** The public website's host, and the host of the web application that holds the account pages. */
export const SITE_HOSTS = {
  publicHost: (import.meta.env.VITE_SITE_PUBLIC_HOST ?? 'karvessavpn.com').trim().toLowerCase(),
  appHost: (import.meta.env.VITE_SITE_APP_HOST ?? 'app.karvessavpn.com').trim().toLowerCase(),
};
