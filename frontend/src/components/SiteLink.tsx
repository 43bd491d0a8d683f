import type { ReactNode } from 'react';
import { siteLink } from '../lib/site';

interface SiteLinkProps {
  path: string;
  className?: string;
  children: ReactNode;
}

/** A link to the provider's website; clicks open it in the default browser. */
export function SiteLink({ path, className, children }: SiteLinkProps) {
  return (
    <a href={siteLink(path)} target="_blank" rel="noreferrer" className={className}>
      {children}
    </a>
  );
}
