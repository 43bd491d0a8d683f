import '@fontsource/inter/400.css';
import '@fontsource/inter/600.css';
import '@fontsource/inter/700.css';
import './styles.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
// The client and the sign-in store exist before the first render.
import './store/auth';
import { App } from './components/App';
import { installExternalLinkHandler } from './lib/site';

installExternalLinkHandler(document);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
