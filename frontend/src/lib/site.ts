import { SITE_BASE, SITE_HOSTS } from '../config';
import { openExternal } from '../native';

export interface SiteHosts {
  publicHost: string;
  appHost: string;
}

/**
 * The base of the website links: https is added when no scheme is given, the
 * public website host is replaced by the web application's host (always over
 * https), and trailing slashes are dropped.
 */
export function normalizeSiteUrl(base: string | null | undefined, hosts: SiteHosts = SITE_HOSTS): string {
  if (base == null) return '';
  const trimmed = base.trim();
  if (trimmed === '') return base;
  const withScheme = /^https?:\/\//.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    return withScheme.replace(`http://${hosts.publicHost}`, `https://${hosts.appHost}`);
  }
  const host = url.hostname.toLowerCase();
  if (host === hosts.publicHost) {
    url.protocol = 'https:';
    url.hostname = hosts.appHost;
  } else if (host === hosts.appHost && url.protocol !== 'https:') {
    url.protocol = 'https:';
  }
  url.pathname = url.pathname.replace(/\/+$/, '');
  return url.toString().replace(/\/+$/, '');
}

/** A website link: the normalised site base followed by a path that begins with "/". */
export function siteLink(path: string): string {
  return `${normalizeSiteUrl(SITE_BASE)}${path}`;
}

const EXTERNAL_PREFIXES = ['http://', 'https://', 'mailto:', 'tel:'];

/** A web, mail or phone address: one that the system's default handler opens, not the window. */
export function isExternalAddress(href: string): boolean {
  const lower = href.toLowerCase();
  return EXTERNAL_PREFIXES.some((prefix) => lower.startsWith(prefix));
}

/**
 * Keeps the window on the page: a click on a link with target "_blank" to a
 * web, mail or phone address goes to the system's default handler instead.
 */
export function installExternalLinkHandler(root: Document = document): () => void {
  const onClick = (event: MouseEvent) => {
    const target = event.target as Element | null;
    const anchor = target?.closest?.('a[target="_blank"]');
    if (!anchor) return;
    const href = anchor.getAttribute('href') ?? '';
    if (!isExternalAddress(href)) return;
    event.preventDefault();
    openExternal(href).catch(() => {});
  };
  root.addEventListener('click', onClick);
  return () => root.removeEventListener('click', onClick);
}
