/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_API_BASE?: string;
  readonly VITE_SITE_BASE?: string;
  readonly VITE_SITE_PUBLIC_HOST?: string;
  readonly VITE_SITE_APP_HOST?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
